// What a developer certificate file may hold besides its certificates: the
// library embeds the file byte for byte, so anything else in it is
// published with every package, and a private key hidden in it in a form
// that OpenSSL's PEM or DER readers still recover would be published too.
#ifndef TESSEL_CRYPTO_CERTIFICATE_FILE_TEXT_H
#define TESSEL_CRYPTO_CERTIFICATE_FILE_TEXT_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

// Nothing when `bytes` hold only PEM certificate blocks ("-----BEGIN
// CERTIFICATE-----" to "-----END CERTIFICATE-----" at column 0, each one
// X.509 certificate) and the plain text openssl writes around them
// (`openssl x509 -text`, "subject=", "Bag Attributes"); else what was found
// instead, and where, as the object of "FILE holds ...".
std::optional<std::string> foreignCertificateText(const unsigned char* data, size_t size);

}  // namespace tessel

#endif
