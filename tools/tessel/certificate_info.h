// A description of the developer certificate embedded in a package.
#ifndef TESSEL_TOOL_CERTIFICATE_INFO_H
#define TESSEL_TOOL_CERTIFICATE_INFO_H

#include "ossl.h"

#include <cstddef>
#include <optional>
#include <string>

namespace tool {

struct CertificateReport {
    bool parsed = false;
    std::string encoding;  // "PEM" or "DER"
    // The text below comes from the package: it is escaped where it is printed.
    std::string subject, issuer;
    std::string notBefore, notAfter;  // ISO 8601, UTC
    std::optional<bool> validNow;
    std::string keyType;  // "RSA", "EC", ...
    int keyBits = 0;
    std::string keySha256;          // of the DER SubjectPublicKeyInfo
    std::string certificateSha256;  // of the DER certificate
    std::string serial;             // hex
};

// Reads the first certificate in `size` bytes at `data`, PEM or DER.  PEM
// blocks are read without a pass-phrase prompt.
X509Ptr parseCertificate(const unsigned char* data, size_t size, std::string* encoding = nullptr);
CertificateReport describeCertificate(const unsigned char* data, size_t size);

}  // namespace tool

#endif
