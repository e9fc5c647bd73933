#include "sha1/sha1_paths.h"

#include "sha1/lane_filter.h"

#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define TESSEL_SHA1_EXTENSIONS 1
#endif

namespace tessel {

#ifdef TESSEL_SHA1_EXTENSIONS

// The filter beside the SHA instructions needs AVX2, and a system that saves
// the 256-bit registers.
bool sha1ShaExtensionsAvailable() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool sha = (b >> 29) & 1, avx2 = (b >> 5) & 1;
    __cpuid(1, a, b, c, d);
    const bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (!(sha && avx2 && sse41 && ssse3 && osxsave && avx)) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6 && laneFilter().usable;
}

namespace {

// Four steps with function `F`, on the message words of `m` with E added.
template <int F>
__attribute__((target("sha,avx"), always_inline)) inline void fourSteps(__m128i& abcd, __m128i& previous,
                                                                          __m128i schedule) {
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, schedule, F);
}

// The rows' four words from step 4C, from the message words in order, four
// to a register: W[j + d] straddles two of them.  Made with 128-bit AVX,
// which leaves the upper halves the SHA instructions need clear.
template <int R, int C>
__attribute__((target("avx"), always_inline)) inline void rowWords(const __m128i* natural,
                                                                    uint32_t (*rows)[LANE_ROW_WORDS]) {
    constexpr LaneDistance d = LANE_DISTANCES[R];
    constexpr int whole = d.distance / 4, part = d.distance % 4;
    __m128i later;
    if constexpr (part == 0) {
        later = natural[C + whole];
    } else {
        later = _mm_alignr_epi8(natural[C + whole + 1], natural[C + whole], 4 * part);
    }
    const __m128i rotated = _mm_or_si128(_mm_srli_epi32(later, d.rotation), _mm_slli_epi32(later, 32 - d.rotation));
    _mm_store_si128(reinterpret_cast<__m128i*>(rows[R] + 4 * C),
                    _mm_xor_si128(_mm_xor_si128(natural[C], rotated), _mm_set1_epi32(static_cast<int>(d.parity))));
}

template <int C>
__attribute__((target("avx"), always_inline)) inline void rowChunk(const __m128i* natural,
                                                                    uint32_t (*rows)[LANE_ROW_WORDS]) {
    static_assert(LANE_ROWS == 3, "one call a row");
    rowWords<0, C>(natural, rows);
    rowWords<1, C>(natural, rows);
    rowWords<2, C>(natural, rows);
}

// The rows from step 72 on reach past the message, whose words there are zero.
__attribute__((target("avx"), always_inline)) inline void lastRowChunks(__m128i* natural,
                                                                         uint32_t (*rows)[LANE_ROW_WORDS]) {
    natural[20] = natural[21] = natural[22] = natural[23] = _mm_setzero_si128();
    rowChunk<18>(natural, rows);
    rowChunk<19>(natural, rows);
    rowChunk<20>(natural, rows);
    rowChunk<21>(natural, rows);
}

template <int... C>
__attribute__((target("avx"), always_inline)) inline void rowChunks(std::integer_sequence<int, C...>,
                                                                     __m128i* natural,
                                                                     uint32_t (*rows)[LANE_ROW_WORDS]) {
    (rowChunk<C + 4>(natural, rows), ...);
    lastRowChunks(natural, rows);
}

// Four steps and the message words they take, for group `V` of twenty; the
// rows' words whose message words are all in by then are made beside them,
// in the units the steps, waiting on each other, leave idle.
template <int V>
__attribute__((target("sha,avx"), always_inline)) inline void roundGroup(const unsigned char* block,
                                                                        __m128i* natural,
                                                                        uint32_t (*rows)[LANE_ROW_WORDS],
                                                                        __m128i (&m)[4], __m128i& abcd,
                                                                        __m128i& previous, __m128i e) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i words;
    if constexpr (V < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * V)), byteSwap);
    } else {
        words = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[V & 3], m[(V + 1) & 3]), m[(V + 2) & 3]),
                                   m[(V + 3) & 3]);
    }
    m[V & 3] = words;
    natural[V] = _mm_shuffle_epi32(words, 0x1b);
    const __m128i schedule = V == 0 ? _mm_add_epi32(e, words) : _mm_sha1nexte_epu32(previous, words);
    fourSteps<V / 5>(abcd, previous, schedule);
    if constexpr (V >= 6) rowChunk<V - 2>(natural, rows);
}

template <int... V>
__attribute__((target("sha,avx"), always_inline)) inline void roundGroups(std::integer_sequence<int, V...>,
                                                                         const unsigned char* block,
                                                                         uint32_t (*rows)[LANE_ROW_WORDS],
                                                                         __m128i (&m)[4], __m128i& abcd,
                                                                         __m128i& previous, __m128i e) {
    __m128i natural[24];
    (roundGroup<V>(block, natural, rows, m, abcd, previous, e), ...);
    lastRowChunks(natural, rows);
}

constexpr int PADDED_WORDS = 96;

// The chaining value {a, b, c, d, e} the registers stand for.
__attribute__((target("sse4.1"))) void spellOut(__m128i abcd, __m128i e, uint32_t (&to)[8]) {
    _mm_store_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi32(abcd, 0x1b));
    to[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}
constexpr int LANE_FIRST_TESTS = 8;

__attribute__((target("avx2"), always_inline)) inline __m256i failTest(__m256i failed, const uint32_t* words,
                                                                        const LaneTest& t) {
    const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + t.word));
    return _mm256_or_si256(failed, _mm256_and_si256(row, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.bits))));
}

// Bit i set when lane i has failed no condition.
__attribute__((target("avx2"), always_inline)) inline unsigned laneMet(__m256i failed) {
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(failed, _mm256_setzero_si256()))));
}

// The candidate vectors of the rows, eight lanes at a time.
__attribute__((target("avx2"))) uint32_t laneTests(const LaneFilter& filter, const uint32_t (*rows)[LANE_ROW_WORDS]) {
    uint32_t candidates = 0;
    const uint32_t* words = rows[0];
    for (const LaneGroup& g : filter.groups) {
        __m256i failed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.unusedLanes));
        // Each test fails about half the lanes left, so after the first
        // eight the group is almost always done with.
        for (int i = 0; i < LANE_FIRST_TESTS; ++i) failed = failTest(failed, words, g.tests[i]);
        if (laneMet(failed) == 0) continue;
        for (int i = LANE_FIRST_TESTS; i < g.testCount; ++i) failed = failTest(failed, words, g.tests[i]);
        for (unsigned met = laneMet(failed); met != 0; met &= met - 1)
            candidates |= uint32_t(1) << g.vector[__builtin_ctz(met)];
    }
    return candidates;
}

}  // namespace

namespace {

__attribute__((target("avx,avx2"))) uint32_t wideCandidates(const uint32_t w[80]) {
    alignas(32) uint32_t padded[PADDED_WORDS] = {};
    for (int i = 0; i < 80; ++i) padded[i] = w[i];
    alignas(32) uint32_t rows[4][LANE_ROW_WORDS] = {};
    __m128i natural[24];
    for (int c = 0; c < 20; ++c) natural[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + 4 * c));
    rowChunks(std::make_integer_sequence<int, 14>(), natural, rows);
    return laneTests(laneFilter(), rows);
}

}  // namespace

uint32_t sha1CandidateVectorsWide(const uint32_t w[80]) {
    return sha1ShaExtensionsAvailable() ? wideCandidates(w) : sha1CandidateVectors(w);
}

// The SHA instructions keep a step's four words with the first in the top
// lane; the detector reads them in order, so each group is stored reversed.
// A block's rows are tested one block later, when the stores that made them
// have long reached the cache: read back at once, unaligned, they would wait
// on the stores.
__attribute__((target("sha,avx,avx2"))) void sha1CompressShaExtensions(uint32_t ihv[5],
                                                                           const unsigned char* blocks, size_t count,
                                                                           BlockInspector inspect, void* context) {
    const LaneFilter& filter = laneFilter();
    const uint32_t start[5] = {ihv[0], ihv[1], ihv[2], ihv[3], ihv[4]};
    alignas(32) uint32_t rows[2][4][LANE_ROW_WORDS] = {};
    // The registers as each of the last three blocks left them: the block
    // under test's chaining values before and after it, spelled out only for
    // the rare block that needs inspecting.
    __m128i abcdAfter[3], eAfter[3];
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ihv)), 0x1b);
    __m128i e = _mm_set_epi32(static_cast<int>(ihv[4]), 0, 0, 0);
    for (size_t n = 0; n <= count; ++n) {
        if (n < count) {
            const unsigned char* block = blocks + 64 * n;
            const __m128i abcdSaved = abcd, eSaved = e;
            __m128i m[4];
            __m128i previous = abcd;
            roundGroups(std::make_integer_sequence<int, 20>(), block, rows[n & 1], m, abcd, previous, e);
            e = _mm_sha1nexte_epu32(previous, eSaved);
            abcd = _mm_add_epi32(abcd, abcdSaved);
            abcdAfter[n % 3] = abcd, eAfter[n % 3] = e;
        }
        if (n == 0) continue;
        const size_t tested = n - 1;
        const uint32_t candidates = laneTests(filter, rows[tested & 1]);
        if (candidates == 0) continue;
        alignas(16) uint32_t in[8], out[8];
        if (tested == 0) {
            for (int i = 0; i < 5; ++i) in[i] = start[i];
        } else {
            spellOut(abcdAfter[(tested - 1) % 3], eAfter[(tested - 1) % 3], in);
        }
        spellOut(abcdAfter[tested % 3], eAfter[tested % 3], out);
        inspect(context, tested, in, out, candidates);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ihv), _mm_shuffle_epi32(abcd, 0x1b));
    ihv[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

#else

bool sha1ShaExtensionsAvailable() { return false; }

uint32_t sha1CandidateVectorsWide(const uint32_t w[80]) { return sha1CandidateVectors(w); }

void sha1CompressShaExtensions(uint32_t ihv[5], const unsigned char* blocks, size_t count, BlockInspector inspect,
                               void* context) {
    for (size_t n = 0; n < count; ++n) {
        BlockTrace trace;
        uint32_t in[5] = {ihv[0], ihv[1], ihv[2], ihv[3], ihv[4]};
        sha1CompressPortable(ihv, blocks + 64 * n, trace);
        const uint32_t candidates = sha1CandidateVectors(trace.w);
        if (candidates != 0) inspect(context, n, in, ihv, candidates);
    }
}

#endif

}  // namespace tessel
