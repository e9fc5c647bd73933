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

void describeValidity(const X509* cert, SlotCertificate& out) {
    const ASN1_TIME* from = X509_get0_notBefore(cert);
    const ASN1_TIME* until = X509_get0_notAfter(cert);
    out.notBefore = timeText(from, "unreadable");
    out.notAfter = timeText(until, "unreadable");
    if (from == nullptr || until == nullptr) return;
    const int started = X509_cmp_current_time(from);
    const int ends = X509_cmp_current_time(until);
    out.validNowKnown = started != 0 && ends != 0;
    out.validNow = out.validNowKnown && started < 0 && ends > 0;
}

void describeKey(X509* cert, SlotCertificate& out) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        out.keyType = "unreadable";
        return;
    }
    const char* type = EVP_PKEY_get0_type_name(key);
    out.keyType = type != nullptr ? type : "unknown";
    out.keyBits = EVP_PKEY_get_bits(key);
    out.keySha256 = keySha256(key);
    if (out.keySha256.empty()) out.keySha256 = "unknown";
}

SlotCertificate describe(X509* cert, const char* encoding) {
    SlotCertificate out;
    out.encoding = encoding;
    out.subject = nameText(X509_get_subject_name(cert));
    out.issuer = nameText(X509_get_issuer_name(cert));
    out.serial = serialText(X509_get0_serialNumber(cert));
    describeValidity(cert, out);
    describeKey(cert, out);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    OpenSslBytes owned(der);
    if (length > 0) {
        out.der.assign(der, der + length);
        out.sha256 = sha256Hex(der, static_cast<size_t>(length));
        if (out.sha256.empty()) out.sha256 = "unknown";
    } else {
        out.sha256 = "unknown";
    }
    return out;
}

}  // namespace

std::vector<SlotCertificate> slotCertificates(const unsigned char* slot, uint32_t length) {
    std::vector<SlotCertificate> out;
    CertStackPtr pem = certificatesFromBytes(slot, length);
    for (int i = 0; pem && i < sk_X509_num(pem.get()); ++i) out.push_back(describe(sk_X509_value(pem.get(), i), "PEM"));
    if (out.empty()) {
        if (X509Ptr der = derCertificate(slot, length)) out.push_back(describe(der.get(), "DER"));
    }
    ERR_clear_error();
    return out;
}

}  // namespace tessel
