#include "crypto/certificate_text.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include "crypto/library_context.h"
#include "support/owned.h"

namespace tessel {

namespace {
using EvpMdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
}  // namespace

std::string hexOf(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// SHA-256 from the library's own context, as every other digest.
std::string sha256Hex(const unsigned char* data, size_t length) {
    EvpMdPtr sha256(EVP_MD_fetch(libraryContext(), "SHA256", nullptr));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (!sha256 || EVP_Digest(data, length, md, &mdLength, sha256.get(), nullptr) != 1) return std::string();
    return hexOf(md, mdLength);
}

RunningSha256::RunningSha256() : ctx_(EVP_MD_CTX_new()) {
    EvpMdPtr sha256(EVP_MD_fetch(libraryContext(), "SHA256", nullptr));
    failed_ = !ctx_ || !sha256 || EVP_DigestInit_ex2(ctx_.get(), sha256.get(), nullptr) != 1;
}

void RunningSha256::update(const unsigned char* data, size_t length) {
    length_ += length;
    if (!failed_ && length > 0 && EVP_DigestUpdate(ctx_.get(), data, length) != 1) failed_ = true;
}

std::string RunningSha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (failed_ || EVP_DigestFinal_ex(ctx_.get(), md, &mdLength) != 1) return std::string();
    failed_ = true;  // finished: a second call gives nothing
    return hexOf(md, mdLength);
}

std::string nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Bytes above 0x7F and control characters stay as they are: the
    // sentences and lines they reach are escaped whole, and a record keeps
    // the name the certificate holds.
    const unsigned long flags = XN_FLAG_RFC2253 & ~(ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_ESC_CTRL);
    if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return std::string();
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

std::string timeText(const ASN1_TIME* time, const char* unreadable) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return unreadable;
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

std::string serialText(const ASN1_INTEGER* serial) {
    BignumPtr number(serial != nullptr ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    OpenSslText hex(number ? BN_bn2hex(number.get()) : nullptr);
    return hex ? std::string(hex.get()) : std::string("unknown");
}

std::string keySha256(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
    if (length <= 0) return std::string();
    OpenSslBytes owned(der);
    return sha256Hex(der, static_cast<size_t>(length));
}

std::string keyTypeName(EVP_PKEY* key) {
    const char* name = key != nullptr ? EVP_PKEY_get0_type_name(key) : nullptr;
    return name != nullptr ? name : "unknown";
}

std::string certificateSha256(X509* cert) {
    unsigned char* der = nullptr;
    const int length = cert != nullptr ? i2d_X509(cert, &der) : -1;
    if (length <= 0) return std::string();
    OpenSslBytes owned(der);
    return sha256Hex(der, static_cast<size_t>(length));
}

namespace {

void describeValidity(const X509* cert, CertificateFacts& out) {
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

void describeKey(X509* cert, CertificateFacts& out) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        out.keyType = "unreadable";
        out.keySha256 = "unknown";
        return;
    }
    out.keyType = keyTypeName(key);
    out.keyBits = EVP_PKEY_get_bits(key);
    out.keySha256 = keySha256(key);
    if (out.keySha256.empty()) out.keySha256 = "unknown";
}

void describeEncoding(X509* cert, CertificateFacts& out) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    OpenSslBytes owned(der);
    if (length > 0) {
        out.der.assign(der, der + length);
        out.sha256 = sha256Hex(der, static_cast<size_t>(length));
    }
    if (out.sha256.empty()) out.sha256 = "unknown";
}

}  // namespace

CertificateFacts describeCertificate(X509* cert) {
    CertificateFacts out;
    out.subject = nameText(X509_get_subject_name(cert));
    out.issuer = nameText(X509_get_issuer_name(cert));
    out.serial = serialText(X509_get0_serialNumber(cert));
    describeValidity(cert, out);
    describeKey(cert, out);
    describeEncoding(cert, out);
    ERR_clear_error();
    return out;
}

}  // namespace tessel
