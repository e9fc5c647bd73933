// Finds private key material in bytes that arrive piece by piece, so that
// signing never embeds (and so publishes) a private key as the certificate.
#ifndef TESSEL_CRYPTO_PRIVATE_KEY_SCAN_H
#define TESSEL_CRYPTO_PRIVATE_KEY_SCAN_H

#include <cstddef>

#include "support/owned.h"

namespace tessel {

// Finds, in the bytes themselves or in any run of base64 text among them
// (whatever PEM label, indentation or text surrounds it):
//  - a DER private key that OpenSSL's readers decode: PKCS #8, encrypted
//    PKCS #8, or a traditional form (RSA, EC, DSA, ...);
//  - a PEM begin line whose label names a private key in any spelling:
//    "PRIVATE KEY" in any case and with any spacing, "PGP PRIVATE KEY
//    BLOCK", "OPENSSH PRIVATE KEY", indented or after a byte-order mark.
// A DER element is tried at every offset where a SEQUENCE starts and only
// when it ends within MAX_ELEMENT bytes of its start, which holds every key
// the signature area could ever verify with many times over: memory stays a
// few fixed windows, whatever the size of the bytes.  The windows are
// allocated by the first bytes fed, and a failure to get them throws
// std::bad_alloc, as the engines' other allocations do inside their guard.
class PrivateKeyBlockFinder {
public:
    static constexpr size_t MAX_ELEMENT = 64 * 1024;

    PrivateKeyBlockFinder();
    ~PrivateKeyBlockFinder();
    PrivateKeyBlockFinder(PrivateKeyBlockFinder&&) noexcept;
    PrivateKeyBlockFinder& operator=(PrivateKeyBlockFinder&&) noexcept;

    void feed(const unsigned char* data, size_t length);

    // True when key material was found; the end of the bytes ends the last
    // line and the last base64 run.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessel

#endif
