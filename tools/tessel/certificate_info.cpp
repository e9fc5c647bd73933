#include "certificate_info.h"

#include "keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace tool {
namespace {


}  // namespace

X509Ptr parseCertificate(const unsigned char* data, size_t size, std::string* encoding) {
    if (size > INT_MAX) return nullptr;
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    if (!bio) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
    if (cert) {
        if (encoding) *encoding = "PEM";
        return cert;
    }
    const unsigned char* p = data;
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (cert && encoding) *encoding = "DER";
    ERR_clear_error();
    return cert;
}

CertificateReport describeCertificate(const unsigned char* data, size_t size) {
    CertificateReport r;
    X509Ptr cert = parseCertificate(data, size, &r.encoding);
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
        r.keyType = keyTypeOf(key);
        r.keyBits = EVP_PKEY_get_bits(key);
        r.keySha256 = keyFingerprint(key);
    } else {
        r.keyType = "unreadable";
    }
    r.certificateSha256 = certificateFingerprint(cert.get());
    r.serial = serialOf(cert.get());
    ERR_clear_error();
    return r;
}

}  // namespace tool
