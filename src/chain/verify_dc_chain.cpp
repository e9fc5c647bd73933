// Developer certificate chain check against trusted CA certificates only.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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

}  // namespace

bool chainsTo(STACK_OF(X509) * trusted, X509* cert) {
    // An empty store: no certificate, no lookup, no system location.  The
    // trusted list is the only source of issuers.
    X509StorePtr store(X509_STORE_new());
    if (!store) return false;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK_ALL);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new_ex(libraryContext(), nullptr));
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) return false;
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted);
    return X509_verify_cert(ctx.get()) == 1 && issuersSound(X509_STORE_CTX_get0_chain(ctx.get()));
}

bool developerCertificateChains(X509* caCert, const std::string& caPath, X509* cert, const std::string& certPath) {
    // The trusted list as init would load it from that file.
    CertStackPtr trusted(sk_X509_new_null());
    if (trusted && caCert == nullptr) {
        logError("tessel, VerifyDCChain::init, loadCertfile false, cert path : %s.\n", caPath.c_str());
    } else if (trusted && X509_up_ref(caCert) == 1 && sk_X509_push(trusted.get(), caCert) <= 0) {
        X509_free(caCert);
    }
    if (cert == nullptr) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed, certFile : %s.\n", certPath.c_str());
        return false;
    }
    if (!trusted) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed.\n");
        return false;
    }
    return chainsTo(trusted.get(), cert);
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
    if (stack_ == nullptr) {
        logError("tessel, VerifyDCChain::verify, loadCertfile failed.\n");
        return false;
    }
    return chainsTo(stack_, cert.get());
}
