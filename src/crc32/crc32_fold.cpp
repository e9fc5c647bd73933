// CRC-32 by folding with carry-less multiplies (x86-64 PCLMULQDQ, and its
// 256-bit form VPCLMULQDQ where the processor has it).
//
// The register and the data are polynomials over GF(2) in the reflected bit
// order of this CRC.  Four accumulators take a 16-byte block (or, in the wide
// form, a 32-byte pair of blocks) each per step: each is multiplied by x^d mod
// P, d the width of one step in bits, split into its two 64-bit halves, and
// the next blocks of its lane are added in.  The four are then folded into
// one, the remaining 16-byte blocks folded into that, and the 128 bits reduced
// to the 32-bit register by two more folds and a Barrett reduction.  Fewer
// than 16 bytes left over, and inputs too short to fill the lanes, take the
// next narrower path.
//
// Only the functions marked with a target use the instructions; the rest of
// the library stays on the baseline instruction set and reaches them only
// after the matching availability check has said yes.
#include "crc32/crc32_paths.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

namespace tessel {
namespace {

// The constants, worked out by the compiler from the polynomial.  P is the
// generator in its natural bit order, x^32 + x^26 + ... + 1.
constexpr uint64_t P = 0x104C11DB7ull;

constexpr uint64_t reflect(uint64_t v, int bits) {
    uint64_t r = 0;
    for (int i = 0; i < bits; ++i)
        if (v >> i & 1u) r |= uint64_t(1) << (bits - 1 - i);
    return r;
}

// x^e mod P, natural bit order.
constexpr uint64_t xPowModP(unsigned e) {
    uint64_t r = 1;
    for (unsigned i = 0; i < e; ++i) {
        r <<= 1;
        if (r >> 32 & 1u) r ^= P;
    }
    return r;
}

// The multiplier that moves a 64-bit half forward: reflected, and shifted by
// one because a carry-less product of two reflected 64-bit values comes out
// one bit short of the 128-bit reflected position.
constexpr uint64_t foldConstant(unsigned e) { return reflect(xPowModP(e), 32) << 1; }

// floor(x^64 / P), the Barrett multiplier, reflected over its 33 bits.
constexpr uint64_t barrettQuotient() {
    uint64_t q = 0, r = 0;
    for (int i = 64; i >= 0; --i) {
        r = (r << 1) | (i == 64 ? 1u : 0u);
        if (r >> 32 & 1u) {
            r ^= P;
            q |= uint64_t(1) << i;
        }
    }
    return reflect(q, 33);
}

constexpr uint64_t K_FOLD4_LO = foldConstant(4 * 128 + 32);  // the lanes, 512 bits ahead
constexpr uint64_t K_FOLD4_HI = foldConstant(4 * 128 - 32);
constexpr uint64_t K_WIDE4_LO = foldConstant(8 * 128 + 32);  // the wide lanes, 1024 bits ahead
constexpr uint64_t K_WIDE4_HI = foldConstant(8 * 128 - 32);
constexpr uint64_t K_WIDE1_LO = foldConstant(2 * 128 + 32);  // one pair of blocks, 256 bits ahead
constexpr uint64_t K_WIDE1_HI = foldConstant(2 * 128 - 32);
constexpr uint64_t K_FOLD1_LO = foldConstant(128 + 32);      // one block, 128 bits ahead
constexpr uint64_t K_FOLD1_HI = foldConstant(128 - 32);
constexpr uint64_t K_FOLD64 = foldConstant(64);              // 96 bits down to 64
constexpr uint64_t K_BARRETT_MU = barrettQuotient();
constexpr uint64_t K_BARRETT_P = reflect(P, 33);

// The published values of these constants for this polynomial.
static_assert(K_FOLD4_LO == 0x154442BD4ull && K_FOLD4_HI == 0x1C6E41596ull, "lane fold constants");
static_assert(K_FOLD1_LO == 0x1751997D0ull && K_FOLD1_HI == 0x0CCAA009Eull, "block fold constants");
static_assert(K_FOLD64 == 0x163CD6124ull, "final fold constant");
static_assert(K_BARRETT_MU == 0x1F7011641ull && K_BARRETT_P == 0x1DB710641ull, "Barrett constants");

constexpr size_t LANES_BYTES = 64;
constexpr size_t WIDE_LANES_BYTES = 128;
constexpr size_t BLOCK_BYTES = 16;
// Below this the wide lanes would run for too few steps to pay for their setup.
constexpr size_t WIDE_MINIMUM = 512;

#define FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))
#define WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

FOLDING_TARGET inline __m128i pair(uint64_t lo, uint64_t hi) {
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

FOLDING_TARGET inline __m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// acc * x^d mod P, kept at 128 bits, plus `next`: the low half is multiplied
// by k's low constant, the high half by its high one.
FOLDING_TARGET inline __m128i foldInto(__m128i acc, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// 128 bits to the 32-bit register.
FOLDING_TARGET uint32_t reduce(__m128i acc) {
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    // 128 to 96 bits: the low half moved 64 bits on, onto the high half.
    __m128i t = _mm_clmulepi64_si128(acc, pair(K_FOLD1_LO, K_FOLD1_HI), 0x10);
    acc = _mm_xor_si128(_mm_srli_si128(acc, 8), t);
    // 96 to 64 bits.
    t = _mm_srli_si128(acc, 4);
    acc = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(acc, low32), pair(K_FOLD64, 0), 0x00), t);
    // Barrett: subtract floor(acc / P) * P, which leaves the remainder in the
    // second 32-bit word.
    __m128i barrett = pair(K_BARRETT_P, K_BARRETT_MU);
    t = _mm_clmulepi64_si128(_mm_and_si128(acc, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(acc, t), 1));
}

// Folds the 16-byte blocks of `length` bytes (a multiple of BLOCK_BYTES) into
// `acc`, and reduces it to the register.
FOLDING_TARGET uint32_t finish(__m128i acc, const unsigned char* p, size_t length) {
    const __m128i k1 = pair(K_FOLD1_LO, K_FOLD1_HI);
    for (; length >= BLOCK_BYTES; p += BLOCK_BYTES, length -= BLOCK_BYTES) acc = foldInto(acc, k1, load(p));
    return reduce(acc);
}

// The register after `length` bytes (at least LANES_BYTES, a multiple of
// BLOCK_BYTES) starting from register `reg`.
FOLDING_TARGET uint32_t foldBlocks(uint32_t reg, const unsigned char* p, size_t length) {
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
    p += LANES_BYTES;
    length -= LANES_BYTES;

    const __m128i k4 = pair(K_FOLD4_LO, K_FOLD4_HI);
    for (; length >= LANES_BYTES; p += LANES_BYTES, length -= LANES_BYTES) {
        a0 = foldInto(a0, k4, load(p));
        a1 = foldInto(a1, k4, load(p + 16));
        a2 = foldInto(a2, k4, load(p + 32));
        a3 = foldInto(a3, k4, load(p + 48));
    }

    const __m128i k1 = pair(K_FOLD1_LO, K_FOLD1_HI);
    return finish(foldInto(foldInto(foldInto(a0, k1, a1), k1, a2), k1, a3), p, length);
}

// The same constants in both 128-bit halves.
WIDE_TARGET inline __m256i widePair(uint64_t lo, uint64_t hi) {
    return _mm256_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo), static_cast<long long>(hi),
                             static_cast<long long>(lo));
}

WIDE_TARGET inline __m256i wideLoad(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

WIDE_TARGET inline __m256i wideFoldInto(__m256i acc, __m256i k, __m256i next) {
    __m256i lo = _mm256_clmulepi64_epi128(acc, k, 0x00);
    __m256i hi = _mm256_clmulepi64_epi128(acc, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

// As foldBlocks, with each lane two blocks wide: at least WIDE_LANES_BYTES.
WIDE_TARGET uint32_t wideFoldBlocks(uint32_t reg, const unsigned char* p, size_t length) {
    __m256i first = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg)));
    __m256i a0 = _mm256_xor_si256(wideLoad(p), first);
    __m256i a1 = wideLoad(p + 32), a2 = wideLoad(p + 64), a3 = wideLoad(p + 96);
    p += WIDE_LANES_BYTES;
    length -= WIDE_LANES_BYTES;

    const __m256i k4 = widePair(K_WIDE4_LO, K_WIDE4_HI);
    for (; length >= WIDE_LANES_BYTES; p += WIDE_LANES_BYTES, length -= WIDE_LANES_BYTES) {
        a0 = wideFoldInto(a0, k4, wideLoad(p));
        a1 = wideFoldInto(a1, k4, wideLoad(p + 32));
        a2 = wideFoldInto(a2, k4, wideLoad(p + 64));
        a3 = wideFoldInto(a3, k4, wideLoad(p + 96));
    }

    const __m256i k1 = widePair(K_WIDE1_LO, K_WIDE1_HI);
    __m256i acc = wideFoldInto(wideFoldInto(wideFoldInto(a0, k1, a1), k1, a2), k1, a3);
    // The earlier block of the pair, in the low half, folds onto the later one.
    __m128i one = foldInto(_mm256_castsi256_si128(acc), pair(K_FOLD1_LO, K_FOLD1_HI),
                           _mm256_extracti128_si256(acc, 1));
    return finish(one, p, length);
}

uint64_t enabledRegisterState() {
    uint32_t lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}

}  // namespace

bool crc32FoldingAvailable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

bool crc32WideFoldingAvailable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!crc32FoldingAvailable() || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    // The 256-bit registers are usable only when the system saves them.
    constexpr uint64_t SSE_AND_AVX_STATE = 0x6;
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0 ||
        (enabledRegisterState() & SSE_AND_AVX_STATE) != SSE_AND_AVX_STATE)
        return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
}

uint32_t crc32Folding(uint32_t crc, const unsigned char* data, size_t length) {
    if (length < LANES_BYTES) return crc32Portable(crc, data, length);
    size_t folded = length & ~(BLOCK_BYTES - 1);
    crc = ~foldBlocks(~crc, data, folded);
    return crc32Portable(crc, data + folded, length - folded);
}

uint32_t crc32WideFolding(uint32_t crc, const unsigned char* data, size_t length) {
    if (length < WIDE_MINIMUM) return crc32Folding(crc, data, length);
    size_t folded = length & ~(BLOCK_BYTES - 1);
    crc = ~wideFoldBlocks(~crc, data, folded);
    return crc32Portable(crc, data + folded, length - folded);
}

}  // namespace tessel

#else

namespace tessel {

bool crc32FoldingAvailable() { return false; }
bool crc32WideFoldingAvailable() { return false; }

uint32_t crc32Folding(uint32_t crc, const unsigned char* data, size_t length) {
    return crc32Portable(crc, data, length);
}

uint32_t crc32WideFolding(uint32_t crc, const unsigned char* data, size_t length) {
    return crc32Portable(crc, data, length);
}

}  // namespace tessel

#endif
