// Owners for the OpenSSL objects the tool obtains.
#ifndef TESSEL_TOOL_OSSL_H
#define TESSEL_TOOL_OSSL_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace tool {

template <auto Release>
struct Release_ {
    template <class T>
    void operator()(T* p) const {
        Release(p);
    }
};

using BioPtr = std::unique_ptr<BIO, Release_<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Release_<X509_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Release_<EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Release_<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Release_<EVP_PKEY_CTX_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Release_<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Release_<X509_STORE_CTX_free>>;

// What PEM_read_bio hands out, released with OPENSSL_free.
inline void freeOpenSslMemory(void* p) { OPENSSL_free(p); }
using OpenSslText = std::unique_ptr<char, Release_<freeOpenSslMemory>>;
using OpenSslBytes = std::unique_ptr<unsigned char, Release_<freeOpenSslMemory>>;

}  // namespace tool

#endif
