// Signatures, chains and containers made with OpenSSL alone: what the tests
// hold the library's answers against, and what an attacker could build
// without the library.
#ifndef TESSEL_TESTS_OPENSSL_ORACLE_H
#define TESSEL_TESTS_OPENSSL_ORACLE_H

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "tessel.h"

namespace testing_support {

// A signature over `md` of `data` with the PEM private key in `keyFile`, in
// the key's own scheme (RSA PKCS #1 v1.5, ECDSA, DSA), made through OpenSSL's
// EVP interface; empty on failure.
Bytes opensslSign(const std::string& keyFile, const EVP_MD* md, const Bytes& data);
inline Bytes opensslSignSha1(const std::string& keyFile, const Bytes& data) {
    return opensslSign(keyFile, EVP_sha1(), data);
}

// The same through the host's openssl tool (`openssl dgst -sha1 -sign`), with
// its files in `dir`; empty when the tool fails.
Bytes toolSignSha1(const ScratchDir& dir, const std::string& keyFile, const Bytes& data);
// True when `openssl dgst -sha1 -verify` accepts `sig` over `data` under the
// PEM public key in `pubFile`.
bool toolVerifiesSha1(const ScratchDir& dir, const std::string& pubFile, const Bytes& data, const Bytes& sig);

// True when `sig` is a valid SHA-1 signature of `data` under the key of the
// first certificate in `certFile`, whatever the key's type.
bool opensslVerifySha1(const std::string& certFile, const Bytes& data, const Bytes& sig);

// True when the first certificate in `certFile` chains to the certificate
// in `caFile`, the only trust anchor.
bool opensslChains(const std::string& certFile, const std::string& caFile);

// What `openssl verify -show_chain -nameopt RFC2253 OPTIONS LEAF` says of
// the chain it built: the subject at each depth, leaf first, or, when it
// refused, its "error N at D depth lookup: REASON" line alone.
std::vector<std::string> opensslShownChain(const ScratchDir& dir, const std::string& options, const std::string& leaf);

// The SHA-256 (lower-case hex) of the DER form of every certificate in
// `certFiles`, by RFC 2253 subject: how a shown chain's subjects name
// certificates.  A subject held by two different certificates maps to
// "ambiguous".
std::map<std::string, std::string> certificateSha256BySubject(const std::vector<std::string>& certFiles);

// The private key in `keyFile` in OpenSSL's traditional PEM form ("BEGIN
// RSA PRIVATE KEY", "BEGIN EC PRIVATE KEY", ...); empty on failure.
Bytes traditionalPem(const std::string& keyFile);

// A certificate-layout container (version 1, `type`) carrying `cert` and
// `image`, signed by OpenSSL with `keyFile` over bytes 8 to the end of the
// image, its CRC-32 computed by zlib.
Bytes certLayoutContainer(uint32_t type, const Bytes& cert, const Bytes& image, const std::string& keyFile);
// The plain-layout container of `image` made the same way.
Bytes plainLayoutContainer(uint32_t type, const Bytes& image, const std::string& keyFile);

// The forgery of a type-0 package: the vendor's developer certificate
// (dev.pem) in its slot; an image of `headSize` bytes of text lines followed
// by the attacker's self-signed certificate (self-signed.pem); signed with
// the attacker's key (rogue.key).  The image goes to `image`.  Text, because
// a PEM reader stops at a line that starts with a NUL byte and looks for
// its start line only at the start of a line: an attacker picks bytes that
// a reader passes over.
Bytes forgedDeveloperContainer(size_t headSize, uint32_t seed, Bytes& image);

// A Signer that signs with the PEM RSA key in `keyFile` through OpenSSL
// alone, as a signer outside the library would.  It owns the key; the
// Signer it hands out is valid while it lives.
class OpensslSigner {
public:
    explicit OpensslSigner(const std::string& keyFile);
    ~OpensslSigner();
    OpensslSigner(const OpensslSigner&) = delete;
    OpensslSigner& operator=(const OpensslSigner&) = delete;
    bool loaded() const { return key_ != nullptr; }
    Signer signer() { return Signer{&OpensslSigner::sign, this}; }

private:
    static int sign(void* self, const unsigned char* digest, uint32_t length, unsigned char* sig, uint32_t capacity);
    EVP_PKEY* key_;
};

}  // namespace testing_support

#endif
