#include "crypto/library_context.h"

#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace tessel {
namespace {

// Made once and never freed: a call on another thread may still use it while
// the process exits, and OpenSSL's own clean-up at exit may already have run
// when a destructor of ours would.  It stays reachable through `instance`.
struct OwnContext {
    OSSL_LIB_CTX* context = nullptr;
    EVP_MD* sha1 = nullptr;

    OwnContext() {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr) return;
        // Loaded explicitly, the default provider also keeps OpenSSL from
        // activating any fallback of its own choice in this context.
        if (OSSL_PROVIDER_load(made, "default") == nullptr) {
            OSSL_LIB_CTX_free(made);
            return;
        }
        context = made;
        sha1 = EVP_MD_fetch(context, "SHA1", nullptr);
    }
};

const OwnContext& instance() {
    static const OwnContext* own = new (std::nothrow) OwnContext();
    static const OwnContext none;
    return own != nullptr ? *own : none;
}

}  // namespace

OSSL_LIB_CTX* libraryContext() { return instance().context; }

const EVP_MD* librarySha1() { return instance().sha1; }

// A certificate made beforehand is the only way to hand a context to the PEM
// reader.  The reader frees it when the bytes do not decode and leaves it
// untouched when there is no block at all.
X509Ptr pemCertificate(BIO* bio) {
    if (libraryContext() == nullptr) return X509Ptr();
    X509* cert = X509_new_ex(libraryContext(), nullptr);
    if (cert == nullptr) return X509Ptr();
    if (PEM_read_bio_X509(bio, &cert, refusePassphrase, nullptr) == nullptr) {
        X509_free(cert);
        return X509Ptr();
    }
    return X509Ptr(cert);
}

X509CrlPtr pemCrl(BIO* bio) {
    if (libraryContext() == nullptr) return X509CrlPtr();
    X509_CRL* crl = X509_CRL_new_ex(libraryContext(), nullptr);
    if (crl == nullptr) return X509CrlPtr();
    if (PEM_read_bio_X509_CRL(bio, &crl, refusePassphrase, nullptr) == nullptr) {
        X509_CRL_free(crl);
        return X509CrlPtr();
    }
    return X509CrlPtr(crl);
}

X509Ptr derCertificate(const unsigned char* data, size_t length) {
    if (libraryContext() == nullptr) return X509Ptr();
    X509Ptr cert(X509_new_ex(libraryContext(), nullptr));
    if (!cert) return cert;
    const unsigned char* p = data;
    X509* into = cert.get();
    // A parse that fails frees the object it was given.
    if (d2i_X509(&into, &p, static_cast<long>(length)) == nullptr) cert.release();
    return cert;
}

}  // namespace tessel
