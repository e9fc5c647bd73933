// The stores that write a container once, in order: the covered digest takes
// its bytes as they are written, and the certificate is scanned for a
// private key as it goes in.
#ifndef TESSEL_OPERATIONS_PASSING_CONTAINER_H
#define TESSEL_OPERATIONS_PASSING_CONTAINER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "container/layout.h"
#include "crypto/private_key_scan.h"
#include "operations/covered_digest.h"
#include "operations/sign_steps.h"

namespace tessel {

class PassingContainer : public ContainerStore {
public:
    // `owner` names the signature lines' class; `bytes` (which may be a
    // member of the derived store: it is only kept here) reads the written
    // bytes back when the pass cannot answer for them.
    PassingContainer(const char* owner, bool withCertificate, const StoredBytes& bytes)
        : covered_(owner, withCertificate, bytes), withCertificate_(withCertificate), bytes_(bytes) {}

    // The scan made as the certificate went in, or else one over the bytes read back.
    bool scan(uint32_t offset, uint32_t length, PrivateKeyBlockFinder& finder) override {
        if (isCertificate(offset) && certScanned_ == length) {
            finder = std::move(certFinder_);
            return true;
        }
        return bytes_.read(offset, length, [&finder](const unsigned char* data, size_t n) {
                   finder.feed(data, n);
                   return true;
               }) == Feed::Complete;
    }

    // The signature primitives' steps and lines, over the digest the writes fed.
    int sign(uint32_t coveredLength, unsigned char* sig, const std::string& key, SigningKeyFile* used) override {
        return covered_.sign(coveredLength, sig, key.c_str(), used);
    }

    int sign(uint32_t coveredLength, unsigned char* sig, const Signer& signer) override {
        return covered_.sign(coveredLength, sig, signer);
    }

    Sha1Attack coveredAttack() const override { return covered_.attack(); }

protected:
    bool isCertificate(uint32_t offset) const { return withCertificate_ && offset == Layout::certificate().certAt(); }
    // A piece of the certificate has gone in.
    void certificatePiece(const unsigned char* data, size_t n) { certFinder_.feed(data, n); }
    // The whole certificate, `length` bytes, has gone in.
    void certificateIn(uint32_t length) { certScanned_ = length; }

    CoveredDigest covered_;

private:
    const bool withCertificate_;
    const StoredBytes& bytes_;
    PrivateKeyBlockFinder certFinder_;
    int64_t certScanned_ = -1;  // the certificate's length once it is in
};

}  // namespace tessel

#endif
