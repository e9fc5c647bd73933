#include <cstring>
#include <utility>

#include "sha1/sha1_paths.h"

namespace tessel {
namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

template <int Step>
constexpr uint32_t ROUND_CONSTANT = Step < 20 ? 0x5a827999 : Step < 40 ? 0x6ed9eba1 : Step < 60 ? 0x8f1bbcdc : 0xca62c1d6;

template <int Step>
inline uint32_t roundFunction(uint32_t b, uint32_t c, uint32_t d) {
    if (Step < 20) return d ^ (b & (c ^ d));
    if (Step < 40 || Step >= 60) return b ^ c ^ d;
    return (b & c) | (d & (b | c));
}

// One step with the five words named where they stand: the new a lands in
// e and b turns into the next c, so five calls with rotated names need no
// moves.  Each step expands its own message word, so that the expansion
// overlaps the steps' chain of additions.
template <int Step>
inline void step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t* w) {
    if constexpr (Step >= 16) w[Step] = rol(w[Step - 3] ^ w[Step - 8] ^ w[Step - 14] ^ w[Step - 16], 1);
    e += rol(a, 5) + roundFunction<Step>(b, c, d) + ROUND_CONSTANT<Step> + w[Step];
    b = rol(b, 30);
}

template <int First>
inline void fiveSteps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w) {
    step<First>(a, b, c, d, e, w);
    step<First + 1>(e, a, b, c, d, w);
    step<First + 2>(d, e, a, b, c, w);
    step<First + 3>(c, d, e, a, b, w);
    step<First + 4>(b, c, d, e, a, w);
}

template <int... Groups>
inline void groupsOfFive(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w) {
    (fiveSteps<5 * Groups>(a, b, c, d, e, w), ...);
}

inline void save(uint32_t (&to)[5], uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    to[0] = a, to[1] = b, to[2] = c, to[3] = d, to[4] = e;
}

inline uint32_t loadBigEndian(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

template <int Step>
inline void stepForward(uint32_t (&s)[5], const uint32_t* w) {
    const uint32_t t = rol(s[0], 5) + roundFunction<Step>(s[1], s[2], s[3]) + s[4] + ROUND_CONSTANT<Step> + w[Step];
    s[4] = s[3];
    s[3] = s[2];
    s[2] = rol(s[1], 30);
    s[1] = s[0];
    s[0] = t;
}

// The state before `Step`, from the state after it.
template <int Step>
inline void stepBack(uint32_t (&s)[5], const uint32_t* w) {
    const uint32_t a = s[1], b = rol(s[2], 2), c = s[3], d = s[4];
    const uint32_t e = s[0] - rol(a, 5) - roundFunction<Step>(b, c, d) - ROUND_CONSTANT<Step> - w[Step];
    s[0] = a, s[1] = b, s[2] = c, s[3] = d, s[4] = e;
}

template <int... Step>
inline void stepsForward(std::integer_sequence<int, Step...>, uint32_t (&s)[5], const uint32_t* w, int from) {
    ((Step >= from ? stepForward<Step>(s, w) : void()), ...);
}

// Steps Back, Back-1, ..., 0 for every Back below `from`, in that order.
template <int... Back>
inline void stepsBack(std::integer_sequence<int, Back...>, uint32_t (&s)[5], const uint32_t* w, int from) {
    ((79 - Back < from ? stepBack<79 - Back>(s, w) : void()), ...);
}

// From the state before step `from`: back to the chaining value and on to
// the output, the sum of the two.
inline void recompress(const uint32_t (&start)[5], int from, const uint32_t* w, uint32_t (&out)[5]) {
    uint32_t back[5] = {start[0], start[1], start[2], start[3], start[4]};
    uint32_t ahead[5] = {start[0], start[1], start[2], start[3], start[4]};
    stepsBack(std::make_integer_sequence<int, 80>(), back, w, from);
    stepsForward(std::make_integer_sequence<int, 80>(), ahead, w, from);
    for (int i = 0; i < 5; ++i) out[i] = back[i] + ahead[i];
}

}  // namespace

void sha1CompressPortable(uint32_t ihv[5], const unsigned char* block, BlockTrace& trace) {
    uint32_t* w = trace.w;
    for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
    uint32_t a = ihv[0], b = ihv[1], c = ihv[2], d = ihv[3], e = ihv[4];
    groupsOfFive<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10>(a, b, c, d, e, w);
    // Steps 55 to 59, split where the state before step 58 is kept.
    step<55>(a, b, c, d, e, w);
    step<56>(e, a, b, c, d, w);
    step<57>(d, e, a, b, c, w);
    save(trace.before58, c, d, e, a, b);
    step<58>(c, d, e, a, b, w);
    step<59>(b, c, d, e, a, w);
    groupsOfFive<12>(a, b, c, d, e, w);
    save(trace.before65, a, b, c, d, e);
    groupsOfFive<13, 14, 15>(a, b, c, d, e, w);
    ihv[0] += a, ihv[1] += b, ihv[2] += c, ihv[3] += d, ihv[4] += e;
}

// Each vector's conditions are tried in turn and the first that fails ends
// its test: a block meets a random condition half the time, so about two are
// read for each vector.
uint32_t sha1CandidateVectors(const uint32_t w[80]) {
    uint32_t candidates = 0;
#include "sha1/candidate_tests.inc"
    return candidates;
}

bool sha1Recompresses(int index, const BlockTrace& trace, const uint32_t ihvOut[5]) {
    const DisturbanceVector& v = disturbanceVector(index);
    uint32_t w2[80];
    for (int i = 0; i < 80; ++i) w2[i] = trace.w[i] ^ v.messageDifference[i];
    uint32_t out[5];
    recompress(v.testStep == 58 ? trace.before58 : trace.before65, v.testStep, w2, out);
    uint32_t differ = 0;
    for (int i = 0; i < 5; ++i) differ |= out[i] ^ ihvOut[i];
    return differ == 0;
}

}  // namespace tessel
