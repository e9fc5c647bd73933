#include <cstring>

#include "sha1/sha1_paths.h"

namespace tessel {
namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t ROUND_CONSTANT[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

inline uint32_t roundFunction(int step, uint32_t b, uint32_t c, uint32_t d) {
    if (step < 20) return d ^ (b & (c ^ d));
    if (step < 40 || step >= 60) return b ^ c ^ d;
    return (b & c) | (d & (b | c));
}

inline uint32_t loadBigEndian(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// One step forward: s = {a, b, c, d, e}.
inline void stepForward(uint32_t s[5], int step, uint32_t w) {
    const uint32_t t = rol(s[0], 5) + roundFunction(step, s[1], s[2], s[3]) + s[4] + ROUND_CONSTANT[step / 20] + w;
    s[4] = s[3];
    s[3] = s[2];
    s[2] = rol(s[1], 30);
    s[1] = s[0];
    s[0] = t;
}

// The state before `step`, from the state after it.
inline void stepBack(uint32_t s[5], int step, uint32_t w) {
    const uint32_t a = s[1], b = rol(s[2], 2), c = s[3], d = s[4];
    const uint32_t e = s[0] - rol(a, 5) - roundFunction(step, b, c, d) - ROUND_CONSTANT[step / 20] - w;
    s[0] = a, s[1] = b, s[2] = c, s[3] = d, s[4] = e;
}

}  // namespace

void sha1CompressPortable(uint32_t ihv[5], const unsigned char* block, BlockTrace& trace) {
    uint32_t* w = trace.w;
    for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t s[5] = {ihv[0], ihv[1], ihv[2], ihv[3], ihv[4]};
    for (int i = 0; i < 58; ++i) stepForward(s, i, w[i]);
    std::memcpy(trace.before58, s, sizeof s);
    for (int i = 58; i < 65; ++i) stepForward(s, i, w[i]);
    std::memcpy(trace.before65, s, sizeof s);
    for (int i = 65; i < 80; ++i) stepForward(s, i, w[i]);
    for (int i = 0; i < 5; ++i) ihv[i] += s[i];
}

uint32_t sha1CandidateVectors(const uint32_t w[80]) {
    uint32_t candidates = 0;
    const MessageCondition* c = messageConditions();
    const MessageCondition* end = c + messageConditionCount();
    while (c != end) {
        const int vector = c->vector;
        bool met = true;
        for (; c != end && c->vector == vector; ++c)
            met = met && (((w[c->step1] >> c->bit1) ^ (w[c->step2] >> c->bit2)) & 1) == c->parity;
        if (met) candidates |= uint32_t(1) << vector;
    }
    return candidates;
}

bool sha1Recompresses(int index, const BlockTrace& trace, const uint32_t ihvOut[5]) {
    const DisturbanceVector& v = disturbanceVector(index);
    uint32_t w2[80];
    for (int i = 0; i < 80; ++i) w2[i] = trace.w[i] ^ v.messageDifference[i];
    const uint32_t* start = v.testStep == 58 ? trace.before58 : trace.before65;
    uint32_t back[5], ahead[5];
    std::memcpy(back, start, sizeof back);
    std::memcpy(ahead, start, sizeof ahead);
    for (int i = v.testStep - 1; i >= 0; --i) stepBack(back, i, w2[i]);
    for (int i = v.testStep; i < 80; ++i) stepForward(ahead, i, w2[i]);
    uint32_t differ = 0;
    for (int i = 0; i < 5; ++i) differ |= (back[i] + ahead[i]) ^ ihvOut[i];
    return differ == 0;
}

}  // namespace tessel
