// The library's own OpenSSL library context: every fetch, parse and verify
// of the library goes through it, so that neither openssl.cnf nor
// OPENSSL_CONF, nor the providers a calling program loads into the default
// context, changes a result.
#ifndef TESSEL_CRYPTO_LIBRARY_CONTEXT_H
#define TESSEL_CRYPTO_LIBRARY_CONTEXT_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/types.h>

#include "support/owned.h"

namespace tessel {

// The context, with OpenSSL's default provider loaded into it and no
// configuration read; made by the first call in the process (thread-safe).
// Null when it could not be made: every step that needs it then fails as it
// would without its algorithm, never in the default context.
OSSL_LIB_CTX* libraryContext();

// SHA-1 fetched once from the context, or null: the digest the signature
// operations name for the DigestInfo.  The digest itself is always the
// collision detector's (sha1/sha1_detect.h), never OpenSSL's.
const EVP_MD* librarySha1();

// The next PEM certificate (or CRL) of `bio`, made in the context so that
// its signature checks, key and hashes use the context too; null when there
// is none.
X509Ptr pemCertificate(BIO* bio);
X509CrlPtr pemCrl(BIO* bio);
// One DER certificate at the start of `length` bytes at `data`, made in the
// library's context; null when there is none.
X509Ptr derCertificate(const unsigned char* data, size_t length);

}  // namespace tessel

#endif
