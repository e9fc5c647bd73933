// Owners for the OpenSSL objects the tool obtains.
#ifndef TESSEL_TOOL_OSSL_H
#define TESSEL_TOOL_OSSL_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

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

}  // namespace tool

#endif
