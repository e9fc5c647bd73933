// The facts of the certificates in a package's slot, as inspectPackage
// reports them.
#include "container/slot_certificates.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>

#include "chain/policy_check.h"
#include "crypto/certificate_text.h"
#include "crypto/library_context.h"

namespace tessel {
namespace {

CertificateFacts describe(X509* cert, const char* encoding) {
    CertificateFacts out = describeCertificate(cert);
    out.encoding = encoding;
    return out;
}

}  // namespace

std::vector<CertificateFacts> slotCertificates(const unsigned char* slot, uint32_t length) {
    std::vector<CertificateFacts> out;
    CertStackPtr pem = certificatesFromBytes(slot, length);
    for (int i = 0; pem && i < sk_X509_num(pem.get()); ++i) out.push_back(describe(sk_X509_value(pem.get(), i), "PEM"));
    if (out.empty()) {
        if (X509Ptr der = derCertificate(slot, length)) out.push_back(describe(der.get(), "DER"));
    }
    ERR_clear_error();
    return out;
}

}  // namespace tessel
