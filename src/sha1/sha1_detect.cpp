#include "sha1/sha1_detect.h"

#include <cstring>

#include "sha1/disturbance_vectors.h"

namespace tessel {
namespace {

bool useShaExtensions(Sha1Path path) {
    static const bool available = sha1ShaExtensionsAvailable();
    return path != Sha1Path::Portable && available;
}

}  // namespace

const char* sha1VectorName(int vector) {
    return vector >= 0 && vector < SHA1_VECTOR_COUNT ? disturbanceVector(vector).name : "unknown";
}

int sha1VectorCount() { return SHA1_VECTOR_COUNT; }

DetectingSha1::DetectingSha1(Sha1Path path)
    : shaExtensions_(useShaExtensions(path)),
      ihv_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0},
      pending_{} {}

// Only the first attack block is kept: one is enough to refuse the input.
void DetectingSha1::noteAttack(uint64_t blockIndex, const BlockTrace& trace, uint32_t candidates,
                               const uint32_t ihvOut[5]) {
    for (int v = 0; v < SHA1_VECTOR_COUNT && !attacked(); ++v) {
        if ((candidates >> v & 1) && sha1Recompresses(v, trace, ihvOut)) {
            attack_.offset = blockIndex * SHA1_BLOCK_BYTES;
            attack_.vector = v;
        }
    }
}

// The SHA instructions give no intermediate state, so the rare block that
// meets a vector's conditions is compressed again on the portable path.
void DetectingSha1::inspectBlock(void* context, size_t index, const uint32_t ihvIn[5], const uint32_t ihvOut[5],
                                 uint32_t candidates) {
    auto* self = static_cast<DetectingSha1*>(context);
    if (self->attacked()) return;
    BlockTrace trace;
    uint32_t again[5] = {ihvIn[0], ihvIn[1], ihvIn[2], ihvIn[3], ihvIn[4]};
    sha1CompressPortable(again, self->currentBlocks_ + SHA1_BLOCK_BYTES * index, trace);
    self->noteAttack(self->blocksDone_ + index, trace, candidates, ihvOut);
}

void DetectingSha1::compressBlocks(const unsigned char* blocks, size_t count) {
    if (count == 0) return;
    if (shaExtensions_) {
        currentBlocks_ = blocks;
        sha1CompressShaExtensions(ihv_, blocks, count, inspectBlock, this);
    } else {
        for (size_t i = 0; i < count; ++i) {
            BlockTrace trace;
            sha1CompressPortable(ihv_, blocks + SHA1_BLOCK_BYTES * i, trace);
            const uint32_t candidates = sha1CandidateVectors(trace.w);
            if (candidates != 0 && !attacked()) noteAttack(blocksDone_ + i, trace, candidates, ihv_);
        }
    }
    blocksDone_ += count;
}

void DetectingSha1::update(const unsigned char* data, size_t length) {
    if (length == 0) return;
    length_ += length;
    if (pendingLength_ > 0) {
        size_t take = SHA1_BLOCK_BYTES - pendingLength_;
        if (take > length) take = length;
        std::memcpy(pending_ + pendingLength_, data, take);
        pendingLength_ += take, data += take, length -= take;
        if (pendingLength_ < SHA1_BLOCK_BYTES) return;
        compressBlocks(pending_, 1);
        pendingLength_ = 0;
    }
    const size_t whole = length / SHA1_BLOCK_BYTES;
    compressBlocks(data, whole);
    data += whole * SHA1_BLOCK_BYTES;
    pendingLength_ = length - whole * SHA1_BLOCK_BYTES;
    std::memcpy(pending_, data, pendingLength_);
}

// The padding blocks go through the same check as the data's.
void DetectingSha1::finish(unsigned char (&digest)[SHA1_DIGEST_BYTES]) {
    const uint64_t bits = length_ * 8;
    unsigned char tail[2 * SHA1_BLOCK_BYTES] = {};
    std::memcpy(tail, pending_, pendingLength_);
    tail[pendingLength_] = 0x80;
    const size_t total = pendingLength_ + 9 <= SHA1_BLOCK_BYTES ? SHA1_BLOCK_BYTES : 2 * SHA1_BLOCK_BYTES;
    for (int i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compressBlocks(tail, total / SHA1_BLOCK_BYTES);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(ihv_[i] >> (24 - 8 * j));
}

bool sha1Detect(const unsigned char* data, size_t length, unsigned char (&digest)[SHA1_DIGEST_BYTES],
                Sha1Attack* found) {
    DetectingSha1 sha;
    sha.update(data, length);
    sha.finish(digest);
    if (found != nullptr) *found = sha.attack();
    return sha.attacked();
}

}  // namespace tessel
