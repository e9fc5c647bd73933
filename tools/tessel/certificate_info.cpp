#include "certificate_info.h"

#include "keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace tool {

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

}  // namespace tool
