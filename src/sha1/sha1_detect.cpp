// Placeholder: plain SHA-1 without detection, to be replaced by the detector.
#include "sha1/sha1_detect.h"

#include <cstring>

namespace tessel {
namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t ihv[5], const unsigned char* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               block[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = ihv[0], b = ihv[1], c = ihv[2], d = ihv[3], e = ihv[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5a827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ed9eba1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
        else f = b ^ c ^ d, k = 0xca62c1d6;
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    ihv[0] += a; ihv[1] += b; ihv[2] += c; ihv[3] += d; ihv[4] += e;
}

}  // namespace

const char* sha1VectorName(int) { return "unknown"; }
int sha1VectorCount() { return 0; }

DetectingSha1::DetectingSha1() : ihv_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}, pending_{} {}

void DetectingSha1::compressBlocks(const unsigned char* blocks, size_t count) {
    for (size_t i = 0; i < count; ++i) compress(ihv_, blocks + i * SHA1_BLOCK_BYTES);
}

void DetectingSha1::update(const unsigned char* data, size_t length) {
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
    compressBlocks(data, length / SHA1_BLOCK_BYTES);
    data += length / SHA1_BLOCK_BYTES * SHA1_BLOCK_BYTES;
    pendingLength_ = length % SHA1_BLOCK_BYTES;
    std::memcpy(pending_, data, pendingLength_);
}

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
