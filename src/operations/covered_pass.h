// The one pass over a container's bytes that both of its checks need.
#ifndef TESSEL_OPERATIONS_COVERED_PASS_H
#define TESSEL_OPERATIONS_COVERED_PASS_H

#include <cstddef>
#include <cstdint>

#include "container/layout.h"
#include "crypto/signature_core.h"

namespace tessel {

// Takes a container's bytes in order from offset 0, as they pass through a
// copy or a cache-sized block, and keeps the CRC-32 of byte 8 onwards and
// the SHA-1 of the covered range.  The end of the covered range is read from
// the length words as they pass (each arrives before the bytes it bounds), so
// the digest stops there without a second look at the bytes.  The stores
// ask CoveredDigest, which takes either result only when the pass saw
// exactly the bytes the step names and otherwise computes it again, so the
// outcome never depends on the pass.
class CoveredPass {
public:
    explicit CoveredPass(bool withCertificate) : wordsLeft_(withCertificate ? 2 : 1) {}

    // The bytes at `offset`; a piece that does not continue the last one
    // leaves the pass unusable.
    void feed(uint64_t offset, const unsigned char* data, size_t length);
    // Feeds bytes [position(), end) of a container held in memory, a block
    // at a time, so that the checksum and the digest read each block while
    // it is in the cache.
    void feedHeld(const unsigned char* container, uint64_t end);
    uint64_t position() const { return position_; }

    // The CRC-32 of byte 8 up to `end`, when those were exactly the bytes fed.
    bool crcUpTo(uint64_t end, uint32_t& crc) const;
    // The digest of the covered range, when it is `coveredLength` bytes long
    // and all of them were fed; null otherwise.  Used up by the signature step.
    RunningSha1* digestOf(uint32_t coveredLength);

private:
    bool inOrder_ = true;
    uint64_t position_ = 0;
    uint32_t crc_ = 0;
    RunningSha1 sha_;
    // The length word being collected and the words still to come
    // (cert_size, then package_size).
    unsigned wordsLeft_;
    uint64_t wordAt_ = HEADER_SIZE;
    unsigned char word_[WORD_SIZE] = {};
    uint64_t coveredEnd_ = UINT64_MAX;  // known once package_size has passed
};

}  // namespace tessel

#endif
