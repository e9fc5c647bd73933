// Words and fingerprints for certificates and keys, as reports and the
// inspection give them.
#ifndef TESSEL_CRYPTO_CERTIFICATE_TEXT_H
#define TESSEL_CRYPTO_CERTIFICATE_TEXT_H

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/owned.h"
#include "tessel.h"

namespace tessel {

std::string hexOf(const unsigned char* bytes, size_t length);  // lower case
std::string sha256Hex(const unsigned char* data, size_t length);  // empty when it cannot be made
std::string nameText(const X509_NAME* name);  // RFC 2253: "CN=tessel developer", unescaped
// "2001-01-01T00:00:00Z", or `unreadable` for a time that cannot be read.
std::string timeText(const ASN1_TIME* time, const char* unreadable = "an unreadable time");
std::string serialText(const ASN1_INTEGER* serial);  // upper-case hex, as openssl x509 -serial; "unknown"
std::string keySha256(EVP_PKEY* key);         // of the DER SubjectPublicKeyInfo; empty for none
std::string keyTypeName(EVP_PKEY* key);       // "RSA", "EC", ...; "unknown"
std::string certificateSha256(X509* cert);    // of the DER certificate; empty when it cannot be made

// The facts every report and inspection gives of `cert`; the fields of its
// place (encoding, depth, source, file) are left to the caller.
CertificateFacts describeCertificate(X509* cert);

// A SHA-256 taken piece by piece, as a payload's bytes pass.
class RunningSha256 {
public:
    RunningSha256();
    void update(const unsigned char* data, size_t length);
    uint64_t length() const { return length_; }
    // The digest in lower-case hex, once; empty when a step failed.
    std::string hex();

private:
    EvpMdCtxPtr ctx_;
    bool failed_ = false;
    uint64_t length_ = 0;
};

}  // namespace tessel

#endif
