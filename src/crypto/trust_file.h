// What a public key or CA certificate file holds when it holds nothing the
// verification can use: the words of a report's sentence.
#ifndef TESSEL_CRYPTO_TRUST_FILE_H
#define TESSEL_CRYPTO_TRUST_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "tessel.h"

namespace tessel {

struct TrustFileContents {
    enum class Kind {
        Unknown,         // not looked at
        Missing,         // could not be opened as a regular file
        Empty,
        PrivateKey,
        EncryptedPrivateKey,
        PublicKey,       // SubjectPublicKeyInfo PEM; `keyType` names its type
        Pkcs1PublicKey,  // "BEGIN RSA PUBLIC KEY"
        Certificate,
        Der,             // binary, as DER starts
        NoPem,           // text without a block of any kind that matters
    };
    Kind kind = Kind::Unknown;
    std::string keyType;  // for PublicKey

    // "is a private key", "holds an EC key", ...: what follows the file's name.
    std::string phrase() const;
};

// "an EC", "a DSA": the key type `type` with its article.
std::string withArticle(const std::string& type);

// The description of a key or certificate file's bytes, by the block rules
// examineTrustFile goes by.
KeyFileDescription describeKeyBytes(const unsigned char* data, size_t size);

// Looks at the file `f` (already open: read from its start, never by name
// again) as far as its first 64 KiB.
TrustFileContents examineTrustFile(FILE* f);

}  // namespace tessel

#endif
