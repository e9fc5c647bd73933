// Developer certificate chain check against trusted CA certificates only.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "container/log.h"
#include "container/owned.h"
#include "tessel.h"

using namespace tessel;

// OpenSSL 3 registers its algorithms itself and already uses the system
// allocator, so construction sets up nothing process-wide.
VerifyDCChain::VerifyDCChain() : stack_(nullptr) {}

VerifyDCChain::~VerifyDCChain() { freeCertStack(stack_); }

X509* VerifyDCChain::loadCertfile(const std::string& path) {
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    if (!file) return nullptr;
    return PEM_read_bio_X509(file.get(), nullptr, refusePassphrase, nullptr);
}

void VerifyDCChain::init(const std::vector<std::string>& certPaths) {
    freeCertStack(stack_);
    stack_ = sk_X509_new_null();
    if (stack_ == nullptr) return;
    for (const std::string& path : certPaths) {
        X509Ptr cert(loadCertfile(path));
        if (!cert) {
            logError("tessel, VerifyDCChain::init, loadCertfile false, cert path : %s.\n", path.c_str());
            continue;
        }
        if (sk_X509_push(stack_, cert.get()) > 0) cert.release();
    }
}

bool VerifyDCChain::verify(const std::string& certPath) {
    X509Ptr cert(loadCertfile(certPath));
    if (!cert) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed, certFile : %s.\n", certPath.c_str());
        return false;
    }
    // An empty store: no certificate, no lookup, no system location.  The
    // trusted list is the only source of issuers.
    X509StorePtr store(X509_STORE_new());
    if (!store) return false;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK_ALL);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) return false;
    if (stack_ == nullptr) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed.\n");
        return false;
    }
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), stack_);
    return X509_verify_cert(ctx.get()) == 1;
}
