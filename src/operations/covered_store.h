// The part of a verification store that every engine shares: the CRC-32 and
// the signature checks answered by the covered digest its pass fed.
#ifndef TESSEL_OPERATIONS_COVERED_STORE_H
#define TESSEL_OPERATIONS_COVERED_STORE_H

#include <cstdint>

#include <string>

#include "crypto/certificate_text.h"
#include "operations/covered_digest.h"
#include "operations/verify_steps.h"

namespace tessel {

class CoveredStore : public PackageStore {
public:
    // The pass took the package as it was read, the digest over the range
    // the length words name; the signature step uses it only if the steps in
    // between agree.
    uint32_t crc(uint32_t offset, uint32_t length) override { return covered_.crc(offset, length); }

    // Each the signature primitive's steps and lines, over the digest the
    // pass fed.
    bool verifiedByPublicKey(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                             const PublicKeyInHand& key) override {
        return covered_.verifiedBy(coveredLength, sig, sigLen, key);
    }

    bool verifiedByCaCertificate(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                                 const CertificateInHand& caCert) override {
        return covered_.verifiedBy(coveredLength, sig, sigLen, caCert);
    }

    bool verifiedByCertificate(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                               X509* cert) override {
        return covered_.verifiedBy(coveredLength, sig, sigLen, cert);
    }

    Sha1Attack coveredAttack() const override { return covered_.attack(); }

    // Read once more from the store's bytes, for a report that asks.
    std::string payloadSha256(uint32_t offset, uint32_t length) override {
        RunningSha256 sha;
        const Feed fed = bytes_.read(offset, length, [&sha](const unsigned char* data, size_t n) {
            sha.update(data, n);
            return true;
        });
        return fed == Feed::Complete && sha.length() == length ? sha.hex() : std::string();
    }

protected:
    // `owner` names the class in the signature lines; `bytes` (the store's
    // own, which may be made after this) is read only when the pass cannot
    // answer.
    CoveredStore(const char* owner, bool withCertificate, const StoredBytes& bytes)
        : covered_(owner, withCertificate, bytes), bytes_(bytes) {}

    CoveredDigest covered_;

private:
    const StoredBytes& bytes_;
};

}  // namespace tessel

#endif
