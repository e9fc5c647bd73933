// Owners for every OpenSSL object, file and heap block the library obtains:
// one deleter per type, so that each path releases what it holds.
#ifndef TESSEL_SUPPORT_OWNED_H
#define TESSEL_SUPPORT_OWNED_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tessel {

template <auto Release>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Release(p);
    }
};

inline void closeFile(FILE* f) { std::fclose(f); }
inline void freeOpenSslMemory(void* p) { OPENSSL_free(p); }
inline void freeBlock(void* p) { std::free(p); }
inline void freeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeCrlStack(STACK_OF(X509_CRL) * s) { sk_X509_CRL_pop_free(s, X509_CRL_free); }

using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<freeCertStack>>;
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), Deleter<freeCrlStack>>;
using FilePtr = std::unique_ptr<FILE, Deleter<closeFile>>;
using BlockPtr = std::unique_ptr<unsigned char, Deleter<freeBlock>>;
// What OpenSSL hands out to be released with OPENSSL_free (PEM text, DER).
using OpenSslText = std::unique_ptr<char, Deleter<freeOpenSslMemory>>;
using OpenSslBytes = std::unique_ptr<unsigned char, Deleter<freeOpenSslMemory>>;

// PEM reads never prompt: an encrypted block fails like an unreadable one,
// instead of reading the calling program's terminal.
inline int refusePassphrase(char*, int, int, void*) { return -1; }

}  // namespace tessel

#endif
