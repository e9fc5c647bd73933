// The facts of the certificates in a package's slot, as inspectPackage
// reports them.
#include "container/slot_certificates.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>

#include "chain/policy_check.h"
#include "crypto/library_context.h"

namespace tessel {
namespace {

using EvpMdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;

std::string hexOf(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

std::string sha256Hex(const unsigned char* data, size_t length) {
    EvpMdPtr sha256(EVP_MD_fetch(libraryContext(), "SHA256", nullptr));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (!sha256 || EVP_Digest(data, length, md, &mdLength, sha256.get(), nullptr) != 1) return "unknown";
    return hexOf(md, mdLength);
}

std::string nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Bytes above 0x7F and control characters stay as they are: whoever
    // shows the text escapes it for where it goes.
    const unsigned long flags = XN_FLAG_RFC2253 & ~(ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_ESC_CTRL);
    if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return "";
    char* text = nullptr;
    long length = BIO_get_mem_data(bio.get(), &text);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

std::string timeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "unreadable";
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

std::string serialText(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    BignumPtr number(serial != nullptr ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    OpenSslText hex(number ? BN_bn2hex(number.get()) : nullptr);
    return hex ? std::string(hex.get()) : "unknown";
}

void describeValidity(const X509* cert, SlotCertificate& out) {
    const ASN1_TIME* from = X509_get0_notBefore(cert);
    const ASN1_TIME* until = X509_get0_notAfter(cert);
    out.notBefore = timeText(from);
    out.notAfter = timeText(until);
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
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    OpenSslBytes owned(der);
    out.keySha256 = length > 0 ? sha256Hex(der, static_cast<size_t>(length)) : "unknown";
}

SlotCertificate describe(X509* cert, const char* encoding) {
    SlotCertificate out;
    out.encoding = encoding;
    out.subject = nameText(X509_get_subject_name(cert));
    out.issuer = nameText(X509_get_issuer_name(cert));
    out.serial = serialText(cert);
    describeValidity(cert, out);
    describeKey(cert, out);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    OpenSslBytes owned(der);
    if (length > 0) {
        out.der.assign(der, der + length);
        out.sha256 = sha256Hex(der, static_cast<size_t>(length));
    } else {
        out.sha256 = "unknown";
    }
    return out;
}

X509Ptr derCertificate(const unsigned char* data, uint32_t length) {
    X509Ptr cert(X509_new_ex(libraryContext(), nullptr));
    const unsigned char* p = data;
    X509* into = cert.get();
    if (!cert) return cert;
    // A parse that fails frees the object it was given.
    if (d2i_X509(&into, &p, static_cast<long>(length)) == nullptr) cert.release();
    return cert;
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
