#include "operations/verify_steps.h"

#include "chain/chain_check.h"
#include "chain/policy_check.h"
#include "container/layout.h"
#include "crypto/signature_core.h"
#include "support/log.h"

namespace tessel {
namespace {

// Magic, version and CRC-32, in that order.
int checkHeader(PackageStore& store, const PackageHeader& header, uint32_t length) {
    if (header.magic != PACKAGE_MAGIC) {
        logError("tessel, %s, Invalid image block.\n", store.method());
        return RC_BAD_MAGIC;
    }
    if (header.version >= 2) {
        logError("tessel, %s, Router version is too low, need to upgrade.\n", store.method());
        return RC_VERSION_TOO_NEW;
    }
    if (store.crc(COVERED_START, length - COVERED_START) != header.crc) {
        logError("tessel, %s, Image checksum is invalid.\n", store.method());
        return RC_BAD_CHECKSUM;
    }
    return RC_OK;
}

// Reads the length word at `offset` and writes the payload after it to `path`.
int extractPayload(PackageStore& store, uint32_t offset, const char* field, const std::string& path,
                   uint32_t& length) {
    int rc = store.readLength(offset, field, length);
    if (rc != RC_OK) return rc;
    rc = store.extract(offset + WORD_SIZE, length, path);
    if (rc != RC_OK) logError("tessel, %s, writeBufToFile failed.\n", store.method());
    return rc;
}

// The policy's own line names the reason; it keeps the prefix of today's
// refusal, which callers may already look for.
X509Ptr acceptedUnderPolicy(PackageStore& store, const Layout& layout, const VerifyRequest& request, X509Ptr cert) {
    const VerifyPolicy& policy = *request.policy;
    CertStackPtr slot;
    if (policy.chainFromPackage && cert) slot = store.certificates(layout.certAt(), layout.certLen);
    Reason why;
    if (!developerCertificateAccepted(policy, request.trust, cert.get(), slot.get(), why)) {
        logError("tessel, %s, verify developer cert failed: %s, dev_cert_path : %s\n", store.method(), why.text(),
                 request.certOut->c_str());
        return X509Ptr();
    }
    return cert;
}

// The key that verifies the signature when no developer certificate does:
// the plain layout's public key, or the CA certificate's key for the types
// other than SIGN_TYPE_DEV.
EvpPkeyPtr verifyingKey(const Layout& layout, const std::string& path) {
    if (!layout.withCertificate) return rsaPublicKeyFromFile(path.c_str());
    X509Ptr cert = certificateFromFile(path);
    return EvpPkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

// Under a policy, that key must be long enough.  A file without an RSA key
// is left to the signature check, which refuses it with its own lines.
int verifyingKeyAccepted(PackageStore& store, const Layout& layout, const VerifyRequest& request) {
    if (request.policy == nullptr || request.policy->minRsaBits == 0) return RC_OK;
    EvpPkeyPtr key = verifyingKey(layout, request.trust);
    Reason why;
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        keyLongEnough(key.get(), request.policy->minRsaBits, why))
        return RC_OK;
    if (layout.withCertificate) {
        logError("tessel, %s, CA certificate refused: %s, ca_cert_path : %s\n", store.method(), why.text(),
                 request.trust.c_str());
        return RC_DEV_CERT_INVALID;
    }
    logError("tessel, %s, public key refused: %s, key path : %s\n", store.method(), why.text(),
             request.trust.c_str());
    return RC_SIGNATURE_INVALID;
}

// The certificate that passes the chain check is the one whose key checks
// the signature: parsed once from the package's own bytes, never read back
// from the output file, which others may replace.  Null when it does not
// chain to the CA certificate.
X509Ptr checkedDeveloperCertificate(PackageStore& store, const Layout& layout, const VerifyRequest& request) {
    X509Ptr cert = store.certificate(layout.certAt(), layout.certLen);
    if (request.policy != nullptr) return acceptedUnderPolicy(store, layout, request, std::move(cert));
    if (!developerCertificateChains(request.trust, cert.get(), *request.certOut)) {
        logError("tessel, %s, verify developer cert failed, dev_cert_path : %s\n", store.method(),
                 request.certOut->c_str());
        return X509Ptr();
    }
    return cert;
}

bool signatureValid(PackageStore& store, const Layout& layout, const VerifyRequest& request, X509* devCert,
                    const unsigned char* sig, uint32_t sigLen) {
    const uint32_t covered = layout.coveredLength();
    if (!layout.withCertificate) return store.verifiedByPublicKey(covered, sig, sigLen, request.trust);
    if (devCert != nullptr) return store.verifiedByCertificate(covered, sig, sigLen, devCert);
    return store.verifiedByCertificateFile(covered, sig, sigLen, request.trust);
}

}  // namespace

int verifySteps(PackageStore& store, const VerifyRequest& request) {
    unsigned char sig[SIGNATURE_MAX] = {};
    PackageHeader header{};
    uint32_t length = 0;
    int rc = store.load(request.package, header, length);
    if (rc != RC_OK) return rc;
    if ((rc = checkHeader(store, header, length)) != RC_OK) return rc;

    Layout layout = request.certOut != nullptr ? Layout::certificate() : Layout::plain();
    X509Ptr devCert;
    if (layout.withCertificate) {
        rc = extractPayload(store, layout.certSizeAt(), "cert_size", *request.certOut, layout.certLen);
        if (rc != RC_OK) return rc;
        // Any other type verifies with the CA certificate's key directly.
        if (header.signType == SIGN_TYPE_DEV) {
            devCert = checkedDeveloperCertificate(store, layout, request);
            if (!devCert) return RC_DEV_CERT_INVALID;
        } else if ((rc = verifyingKeyAccepted(store, layout, request)) != RC_OK) {
            return rc;
        }
    } else if ((rc = verifyingKeyAccepted(store, layout, request)) != RC_OK) {
        return rc;
    }
    if ((rc = extractPayload(store, layout.packageSizeAt(), "package_size", request.imageOut, layout.imageLen)) !=
        RC_OK)
        return rc;
    uint32_t sigLen = 0;
    if ((rc = store.readSignature(layout.signLenAt(), sig, sigLen)) != RC_OK) return rc;
    if (!signatureValid(store, layout, request, devCert.get(), sig, sigLen)) {
        logError("tessel, %s, Image verify failed, not formal image.\n", store.method());
        return RC_SIGNATURE_INVALID;
    }
    return RC_OK;
}

}  // namespace tessel
