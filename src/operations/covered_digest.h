// The one place a store asks for the CRC-32 and the digest of the covered
// range.  The pass answers when it saw exactly those bytes, which is how
// every store runs: one pass over the image.  When it did not (a piece out of
// order, a gap, a pass never fed or stopped short), the answer is computed
// again from the store's own bytes, so the outcome never depends on the pass.
#ifndef TESSEL_OPERATIONS_COVERED_DIGEST_H
#define TESSEL_OPERATIONS_COVERED_DIGEST_H

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "crypto/signature_core.h"
#include "operations/covered_pass.h"
#include "tessel.h"

namespace tessel {

// A store's bytes, read again only when the pass cannot answer for them.
class StoredBytes {
public:
    // Hands bytes [offset, offset + length) to `sink`, piece by piece in order.
    virtual Feed read(uint32_t offset, uint32_t length, DigestSink sink) const = 0;

protected:
    ~StoredBytes() = default;
};

class CoveredDigest {
public:
    // `owner` is the class the signature lines name ("DigitalSign" or
    // "Buffer"); `bytes` must outlive this.
    CoveredDigest(const char* owner, bool withCertificate, const StoredBytes& bytes)
        : owner_(owner), pass_(withCertificate), bytes_(bytes) {}

    // The container's bytes as they pass through the store; see CoveredPass.
    void feed(uint64_t offset, const unsigned char* data, size_t length) { pass_.feed(offset, data, length); }
    void feedHeld(const unsigned char* container, uint64_t end) { pass_.feedHeld(container, end); }

    // The CRC-32 of [offset, offset + length).
    uint32_t crc(uint32_t offset, uint32_t length) const;

    // The signature primitives' steps and lines over the covered range of
    // `coveredLength` bytes.  The pass's digest is used up by the first.
    int sign(uint32_t coveredLength, unsigned char* sig, const char* keyPath, SigningKeyFile* used = nullptr);
    int sign(uint32_t coveredLength, unsigned char* sig, const Signer& signer);
    bool verifiedBy(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen, const PublicKeyInHand& key);
    bool verifiedBy(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen, const CertificateInHand& cert);
    bool verifiedBy(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen, X509* cert);

    // The collision attack block the last signature step found in the
    // covered range, its offset counted from COVERED_START; none before one.
    Sha1Attack attack() const { return attack_; }

private:
    // Calls `primitive` with the pass's digest, or else with the range.
    template <class Primitive>
    auto overCovered(uint32_t coveredLength, Primitive primitive);

    const char* owner_;
    CoveredPass pass_;
    const StoredBytes& bytes_;
    Sha1Attack attack_;
};

}  // namespace tessel

#endif
