#include "operations/verify_steps.h"

#include <sys/stat.h>

#include <algorithm>

#include "chain/chain_check.h"
#include "chain/policy_check.h"
#include "container/layout.h"
#include "crypto/signature_core.h"
#include "support/log.h"

namespace tessel {
namespace {

// Every trust input of the call, read before anything is written.  The
// steps judge these alone and never read a trust file again: an output that
// lands on one, or a file swapped in meanwhile, cannot change the verdict.
// A file that held nothing is reported at the step that uses it, with the
// lines it gave when that step read it.
struct TrustInputs {
    PublicKeyInHand publicKey;  // the plain layout's key file
    CertificateInHand caCert;   // the certificate layout's CA certificate file
    PolicyInputs policy;        // what a policy in force names (certificate layout)

    TrustInputs(const VerifyRequest& request, const Layout& layout) {
        if (!layout.withCertificate) {
            publicKey = publicKeyInHand(request.trust.c_str());
            return;
        }
        caCert = certificateInHand(request.trust.c_str());
        if (request.policy != nullptr) policy.load(*request.policy, caCert.cert.get(), request.trust);
    }
};

// Calls `visit` with each file the call reads until one answers true.
template <class Visit>
bool anyInput(const VerifyRequest& request, Visit visit) {
    if (visit(request.package) || visit(request.trust)) return true;
    if (request.policy == nullptr) return false;
    for (const auto* files : {&request.policy->anchors, &request.policy->intermediates, &request.policy->crls}) {
        if (std::any_of(files->begin(), files->end(), visit)) return true;
    }
    return false;
}

// True when `output` names a file the call reads: by the same name, or
// through links or another name (same device and inode).
bool namesAnInput(const std::string& output, const VerifyRequest& request) {
    struct stat out;
    const bool exists = ::stat(output.c_str(), &out) == 0;
    return anyInput(request, [&](const std::string& input) {
        struct stat in;
        if (input == output) return true;
        return exists && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
    });
}

// An output written over an input would replace it: the package, or the CA
// file with the package's own certificate, which the next call then trusts.
int outputsApartFromInputs(PackageStore& store, const VerifyRequest& request) {
    for (const std::string* output : {&request.imageOut, request.certOut}) {
        if (output != nullptr && namesAnInput(*output, request)) {
            logError("tessel, %s, output names an input of the call, path : %s\n", store.method(), output->c_str());
            return RC_OPEN_FAILED;
        }
    }
    return RC_OK;
}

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

// How much of the certificate slot is parsed: never more than the first MiB.
uint32_t slotReadLength(const Layout& layout) { return std::min(layout.certLen, CERT_SLOT_READ_LIMIT); }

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
X509Ptr acceptedUnderPolicy(PackageStore& store, const Layout& layout, const VerifyRequest& request,
                            const TrustInputs& trust, X509Ptr cert) {
    const VerifyPolicy& policy = *request.policy;
    CertStackPtr slot;
    if (policy.chainFromPackage && cert) slot = store.certificates(layout.certAt(), slotReadLength(layout));
    Reason why;
    if (!developerCertificateAccepted(policy, trust.policy, cert.get(), slot.get(), why)) {
        logError("tessel, %s, verify developer cert failed: %s, dev_cert_path : %s\n", store.method(), why.text(),
                 request.certOut->c_str());
        return X509Ptr();
    }
    return cert;
}

// The key that verifies the signature when no developer certificate does:
// the plain layout's public key, or the CA certificate's key for the types
// other than SIGN_TYPE_DEV.
EVP_PKEY* verifyingKey(const Layout& layout, const TrustInputs& trust) {
    if (!layout.withCertificate) return trust.publicKey.key.get();
    return trust.caCert.cert ? X509_get0_pubkey(trust.caCert.cert.get()) : nullptr;
}

// Under a policy, that key must be long enough, and the CA certificate that
// holds it must pass the policy's files, time and revocation checks.  A
// file without an RSA key is left to the signature check, which refuses it
// with its own lines.
int verifyingKeyAccepted(PackageStore& store, const Layout& layout, const VerifyRequest& request,
                         const TrustInputs& trust) {
    if (request.policy == nullptr) return RC_OK;
    EVP_PKEY* key = verifyingKey(layout, trust);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return RC_OK;
    Reason why;
    if (layout.withCertificate) {
        if (caCertificateAccepted(*request.policy, trust.policy, trust.caCert.cert.get(), why)) return RC_OK;
        logError("tessel, %s, CA certificate refused: %s, ca_cert_path : %s\n", store.method(), why.text(),
                 request.trust.c_str());
        return RC_DEV_CERT_INVALID;
    }
    if (keyLongEnough(key, request.policy->minRsaBits, why)) return RC_OK;
    logError("tessel, %s, public key refused: %s, key path : %s\n", store.method(), why.text(),
             request.trust.c_str());
    return RC_SIGNATURE_INVALID;
}

// The certificate that passes the chain check is the one whose key checks
// the signature: parsed once from the package's own bytes, never read back
// from the output file, which others may replace.  Null when it does not
// chain to the CA certificate.
X509Ptr checkedDeveloperCertificate(PackageStore& store, const Layout& layout, const VerifyRequest& request,
                                    const TrustInputs& trust) {
    X509Ptr cert = store.certificate(layout.certAt(), slotReadLength(layout));
    if (request.policy != nullptr) return acceptedUnderPolicy(store, layout, request, trust, std::move(cert));
    if (!developerCertificateChains(trust.caCert.cert.get(), request.trust, cert.get(), *request.certOut)) {
        logError("tessel, %s, verify developer cert failed, dev_cert_path : %s\n", store.method(),
                 request.certOut->c_str());
        return X509Ptr();
    }
    return cert;
}

bool signatureValid(PackageStore& store, const Layout& layout, const TrustInputs& trust, X509* devCert,
                    const unsigned char* sig, uint32_t sigLen) {
    const uint32_t covered = layout.coveredLength();
    if (!layout.withCertificate) return store.verifiedByPublicKey(covered, sig, sigLen, trust.publicKey);
    if (devCert != nullptr) return store.verifiedByCertificate(covered, sig, sigLen, devCert);
    return store.verifiedByCaCertificate(covered, sig, sigLen, trust.caCert);
}

}  // namespace

int verifySteps(PackageStore& store, const VerifyRequest& request) {
    unsigned char sig[SIGNATURE_MAX] = {};
    int rc = outputsApartFromInputs(store, request);
    if (rc != RC_OK) return rc;
    Layout layout = request.certOut != nullptr ? Layout::certificate() : Layout::plain();
    const TrustInputs trust(request, layout);

    PackageHeader header{};
    uint32_t length = 0;
    if ((rc = store.load(request.package, header, length)) != RC_OK) return rc;
    if ((rc = checkHeader(store, header, length)) != RC_OK) return rc;

    X509Ptr devCert;
    if (layout.withCertificate) {
        rc = extractPayload(store, layout.certSizeAt(), "cert_size", *request.certOut, layout.certLen);
        if (rc != RC_OK) return rc;
        // Any other type verifies with the CA certificate's key directly.
        if (header.signType == SIGN_TYPE_DEV) {
            devCert = checkedDeveloperCertificate(store, layout, request, trust);
            if (!devCert) return RC_DEV_CERT_INVALID;
        } else if ((rc = verifyingKeyAccepted(store, layout, request, trust)) != RC_OK) {
            return rc;
        }
    } else if ((rc = verifyingKeyAccepted(store, layout, request, trust)) != RC_OK) {
        return rc;
    }
    if ((rc = extractPayload(store, layout.packageSizeAt(), "package_size", request.imageOut, layout.imageLen)) !=
        RC_OK)
        return rc;
    uint32_t sigLen = 0;
    if ((rc = store.readSignature(layout.signLenAt(), sig, sigLen)) != RC_OK) return rc;
    if (!signatureValid(store, layout, trust, devCert.get(), sig, sigLen)) {
        logError("tessel, %s, Image verify failed, not formal image.\n", store.method());
        return RC_SIGNATURE_INVALID;
    }
    return RC_OK;
}

}  // namespace tessel
