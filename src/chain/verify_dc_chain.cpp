// Developer certificate chain check against trusted CA certificates only.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "chain/chain_check.h"
#include "crypto/library_context.h"
#include "crypto/signature_core.h"
#include "support/file_access.h"
#include "support/log.h"
#include "support/owned.h"
#include "tessel.h"

namespace tessel {

X509Ptr certificateFromFile(const std::string& path) {
    FilePtr file;
    if (openInput(path, file) != Opened::Ready) return X509Ptr();
    BioPtr bio(BIO_new_fp(file.get(), BIO_NOCLOSE));
    return bio ? pemCertificate(bio.get()) : X509Ptr();
}

X509Ptr certificateFromBytes(const unsigned char* data, uint32_t length) {
    BioPtr bytes(BIO_new_mem_buf(data, static_cast<int>(length)));
    if (!bytes) return X509Ptr();
    return pemCertificate(bytes.get());
}

CertStackPtr loadTrustedList(const std::string* paths, size_t count) {
    CertStackPtr trusted(sk_X509_new_null());
    if (!trusted) return trusted;
    for (size_t i = 0; i < count; ++i) {
        X509Ptr cert = certificateFromFile(paths[i]);
        if (!cert) {
            logError("tessel, VerifyDCChain::init, loadCertfile false, cert path : %s.\n", paths[i].c_str());
            continue;
        }
        if (sk_X509_push(trusted.get(), cert.get()) > 0) cert.release();
    }
    return trusted;
}

bool issuerKeySound(X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || exponentSound(key);
}

namespace {

bool issuersSound(STACK_OF(X509) * path) {
    for (int depth = 1; depth < sk_X509_num(path); ++depth)
        if (!issuerKeySound(sk_X509_value(path, depth))) return false;
    return true;
}

bool listed(STACK_OF(X509) * certs, X509* cert) {
    for (int i = 0; i < sk_X509_num(certs); ++i)
        if (X509_cmp(sk_X509_value(certs, i), cert) == 0) return true;
    return false;
}

// The report's view of the default check: the leaf and any untrusted
// intermediate are the package's, every trusted issuer the CA certificate
// file's.
void describe(X509_STORE_CTX* ctx, STACK_OF(X509) * trusted, bool verified, bool sound, const std::string& anchorFile,
              ChainOutcome& outcome) {
    outcome.takePath(ctx, [&](X509* cert, int depth, CertificateFacts& facts) {
        const bool anchor = depth > 0 && listed(trusted, cert);
        facts.source = anchor ? CertificateSource::ANCHOR_FILE : CertificateSource::PACKAGE;
        if (anchor) facts.file = anchorFile;
    });
    if (!verified) return outcome.takeFailure(ctx, nullptr);
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx);
    for (int depth = 1; !sound && depth < sk_X509_num(path); ++depth) {
        X509* issuer = sk_X509_value(path, depth);
        if (!issuerKeySound(issuer))
            return outcome.takeRule(DecidedBy::CHAIN, outcome.label(issuer, depth) +
                                                          " has an RSA key whose public exponent verifies forged "
                                                          "signatures, so it vouches for no certificate");
    }
}

}  // namespace

bool chainsTo(STACK_OF(X509) * trusted, X509* cert, ChainOutcome* outcome, const std::string& anchorFile,
              STACK_OF(X509) * untrusted) {
    // An empty store: no certificate, no lookup, no system location.  The
    // trusted list is the only source of issuers.
    X509StorePtr store(X509_STORE_new());
    if (!store) return false;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK_ALL);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new_ex(libraryContext(), nullptr));
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted) != 1) return false;
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted);
    const bool verified = X509_verify_cert(ctx.get()) == 1;
    const bool sound = verified && issuersSound(X509_STORE_CTX_get0_chain(ctx.get()));
    if (outcome != nullptr) describe(ctx.get(), trusted, verified, sound, anchorFile, *outcome);
    return sound;
}

bool developerCertificateChains(X509* caCert, const std::string& caPath, X509* cert, const std::string& certPath,
                                ChainOutcome* outcome, STACK_OF(X509) * untrusted) {
    // The trusted list as init would load it from that file.
    CertStackPtr trusted(sk_X509_new_null());
    if (trusted && caCert == nullptr) {
        logError("tessel, VerifyDCChain::init, loadCertfile false, cert path : %s.\n", caPath.c_str());
    } else if (trusted && X509_up_ref(caCert) == 1 && sk_X509_push(trusted.get(), caCert) <= 0) {
        X509_free(caCert);
    }
    if (cert == nullptr) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed, certFile : %s.\n", certPath.c_str());
        if (outcome != nullptr)
            outcome->takeRule(DecidedBy::DEVELOPER_CERTIFICATE,
                              "the package's certificate slot holds no readable PEM certificate");
        return false;
    }
    if (!trusted) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed.\n");
        if (outcome != nullptr) outcome->takeRule(DecidedBy::LIBRARY, "out of memory");
        return false;
    }
    if (outcome != nullptr && caCert != nullptr) {
        outcome->missingIssuer = "not by the CA's " + nameText(X509_get_subject_name(caCert)) + " (" + caPath + ")";
        outcome->soleCa = caCert;
        outcome->soleCaFile = caPath;
    }
    if (outcome != nullptr) outcome->when = " while this machine's clock says " + secondsText(std::time(nullptr));
    return chainsTo(trusted.get(), cert, outcome, caPath, untrusted);
}

}  // namespace tessel

using namespace tessel;

// OpenSSL 3 registers its algorithms itself and already uses the system
// allocator, so construction sets up nothing process-wide.
VerifyDCChain::VerifyDCChain() : stack_(nullptr) {}

VerifyDCChain::~VerifyDCChain() { freeCertStack(stack_); }

X509* VerifyDCChain::loadCertfile(const std::string& path) { return certificateFromFile(path).release(); }

void VerifyDCChain::init(const std::vector<std::string>& certPaths) {
    freeCertStack(stack_);
    stack_ = loadTrustedList(certPaths.data(), certPaths.size()).release();
}

bool VerifyDCChain::verify(const std::string& certPath) {
    X509Ptr cert = certificateFromFile(certPath);
    if (!cert) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed, certFile : %s.\n", certPath.c_str());
        return false;
    }
    return verifyCertificate(cert.get());
}

bool VerifyDCChain::verifyCertificate(X509* cert) {
    if (cert == nullptr || stack_ == nullptr) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed.\n");
        return false;
    }
    return chainsTo(stack_, cert);
}
