// SHA-1 with collision detection (counter-cryptanalysis): every 64-byte block
// is checked for the near-collision blocks of the known attacks, which are all
// built on one of 32 disturbance vectors.  An input without such a block gets
// exactly the standard SHA-1 digest.
#ifndef TESSEL_SHA1_SHA1_DETECT_H
#define TESSEL_SHA1_SHA1_DETECT_H

#include <cstddef>
#include <cstdint>

#include "sha1/sha1_paths.h"

namespace tessel {

constexpr size_t SHA1_DIGEST_BYTES = 20;
constexpr size_t SHA1_BLOCK_BYTES = 64;

// The first attack block found: the offset of its 64-byte block in the input
// and the disturbance vector it was built on.
struct Sha1Attack {
    uint64_t offset = 0;
    int vector = -1;  // index into the vector table; -1: none found
};

// "II(52,0)" for a vector index; "unknown" for any other number.
const char* sha1VectorName(int vector);
// How many vectors the detector checks.
int sha1VectorCount();

// A running SHA-1 over pieces of any size.  It holds no heap memory and
// can be copied.  Once an attack block is found, the digest is still the
// standard SHA-1 of the input, and attack() says where the block lies.
class DetectingSha1 {
public:
    explicit DetectingSha1(Sha1Path path = Sha1Path::Best);
    void update(const unsigned char* data, size_t length);
    // The digest of everything fed; the object is spent afterwards.
    void finish(unsigned char (&digest)[SHA1_DIGEST_BYTES]);
    bool attacked() const { return attack_.vector >= 0; }
    Sha1Attack attack() const { return attack_; }
    uint64_t length() const { return length_; }

private:
    void compressBlocks(const unsigned char* blocks, size_t count);
    static void inspectBlock(void* self, size_t index, const uint32_t ihvIn[5], const uint32_t ihvOut[5],
                             uint32_t candidates);
    void noteAttack(uint64_t blockIndex, const BlockTrace& trace, uint32_t candidates, const uint32_t ihvOut[5]);

    bool shaExtensions_;
    uint64_t blocksDone_ = 0;  // blocks compressed before the current call
    const unsigned char* currentBlocks_ = nullptr;  // the blocks the SHA instructions are on
    uint32_t ihv_[5];
    unsigned char pending_[SHA1_BLOCK_BYTES];
    size_t pendingLength_ = 0;
    uint64_t length_ = 0;
    Sha1Attack attack_;
};

// One-shot form: the digest of `length` bytes at `data`; true when an attack
// block was found, with where it lies in `found` when not null.
bool sha1Detect(const unsigned char* data, size_t length, unsigned char (&digest)[SHA1_DIGEST_BYTES],
                Sha1Attack* found = nullptr);

}  // namespace tessel

#endif
