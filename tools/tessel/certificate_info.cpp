#include "certificate_info.h"

#include "ossl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <ctime>

namespace tool {
namespace {

int refusePassphrase(char*, int, int, void*) { return -1; }

X509Ptr parse(const unsigned char* data, size_t size, std::string& encoding) {
    if (size > INT_MAX) return nullptr;
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    if (!bio) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
    if (cert) {
        encoding = "PEM";
        return cert;
    }
    const unsigned char* p = data;
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (cert) encoding = "DER";
    return cert;
}

std::string nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 form, but with UTF-8 and control characters left as they
    // are: the printer escapes them for the terminal or the JSON string.
    const unsigned long flags = XN_FLAG_RFC2253 & ~(ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_ESC_CTRL);
    if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0)
        return "";
    char* text = nullptr;
    long len = BIO_get_mem_data(bio.get(), &text);
    return len > 0 ? std::string(text, static_cast<size_t>(len)) : std::string();
}

std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "unreadable";
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

}  // namespace

CertificateReport describeCertificate(const unsigned char* data, size_t size) {
    CertificateReport r;
    X509Ptr cert = parse(data, size, r.encoding);
    ERR_clear_error();
    if (!cert) return r;
    r.parsed = true;
    r.subject = nameText(X509_get_subject_name(cert.get()));
    r.issuer = nameText(X509_get_issuer_name(cert.get()));
    const ASN1_TIME* from = X509_get0_notBefore(cert.get());
    const ASN1_TIME* until = X509_get0_notAfter(cert.get());
    r.notBefore = timeText(from);
    r.notAfter = timeText(until);
    if (from != nullptr && until != nullptr) {
        int started = X509_cmp_current_time(from);
        int ends = X509_cmp_current_time(until);
        if (started != 0 && ends != 0) r.validNow = started < 0 && ends > 0;
    }
    if (EVP_PKEY* key = X509_get0_pubkey(cert.get())) {
        const char* type = EVP_PKEY_get0_type_name(key);
        r.keyType = type != nullptr ? type : "unknown";
        r.keyBits = EVP_PKEY_get_bits(key);
    } else {
        r.keyType = "unreadable";
    }
    ERR_clear_error();
    return r;
}

}  // namespace tool
