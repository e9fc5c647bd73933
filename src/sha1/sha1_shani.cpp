#include "sha1/sha1_paths.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define TESSEL_SHA1_EXTENSIONS 1
#endif

namespace tessel {

#ifdef TESSEL_SHA1_EXTENSIONS

bool sha1ShaExtensionsAvailable() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool sha = (b >> 29) & 1;
    __cpuid(1, a, b, c, d);
    const bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
    return sha && sse41 && ssse3;
}

namespace {

// Four steps with function `F`, on the message words of `m` with E added.
template <int F>
__attribute__((target("sha,sse4.1"), always_inline)) inline void fourSteps(__m128i& abcd, __m128i& previous,
                                                                          __m128i schedule) {
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, schedule, F);
}

}  // namespace

// The SHA instructions keep a step's four words with the first in the top
// lane; the detector reads them in order, so each group is stored reversed.
__attribute__((target("sha,sse4.1"))) void sha1CompressShaExtensions(uint32_t ihv[5], const unsigned char* blocks,
                                                                      size_t count, BlockInspector inspect,
                                                                      void* context) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ihv)), 0x1b);
    __m128i e = _mm_set_epi32(static_cast<int>(ihv[4]), 0, 0, 0);
    alignas(16) uint32_t w[80];
    for (size_t n = 0; n < count; ++n) {
        const unsigned char* block = blocks + 64 * n;
        alignas(16) uint32_t in[5];
        _mm_store_si128(reinterpret_cast<__m128i*>(in), _mm_shuffle_epi32(abcd, 0x1b));
        in[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
        const __m128i abcdSaved = abcd, eSaved = e;
        __m128i m[4];
        __m128i previous = abcd;
        for (int v = 0; v < 20; ++v) {
            __m128i words;
            if (v < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * v)), byteSwap);
            } else {
                words = _mm_sha1msg2_epu32(
                    _mm_xor_si128(_mm_sha1msg1_epu32(m[v & 3], m[(v + 1) & 3]), m[(v + 2) & 3]), m[(v + 3) & 3]);
            }
            m[v & 3] = words;
            _mm_store_si128(reinterpret_cast<__m128i*>(w + 4 * v), _mm_shuffle_epi32(words, 0x1b));
            const __m128i schedule = v == 0 ? _mm_add_epi32(e, words) : _mm_sha1nexte_epu32(previous, words);
            switch (v / 5) {
                case 0: fourSteps<0>(abcd, previous, schedule); break;
                case 1: fourSteps<1>(abcd, previous, schedule); break;
                case 2: fourSteps<2>(abcd, previous, schedule); break;
                default: fourSteps<3>(abcd, previous, schedule); break;
            }
        }
        e = _mm_sha1nexte_epu32(previous, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
        alignas(16) uint32_t out[5];
        _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi32(abcd, 0x1b));
        out[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
        inspect(context, n, in, out, w);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ihv), _mm_shuffle_epi32(abcd, 0x1b));
    ihv[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

#else

bool sha1ShaExtensionsAvailable() { return false; }

void sha1CompressShaExtensions(uint32_t ihv[5], const unsigned char* blocks, size_t count, BlockInspector inspect,
                               void* context) {
    for (size_t n = 0; n < count; ++n) {
        BlockTrace trace;
        uint32_t in[5] = {ihv[0], ihv[1], ihv[2], ihv[3], ihv[4]};
        sha1CompressPortable(ihv, blocks + 64 * n, trace);
        inspect(context, n, in, ihv, trace.w);
    }
}

#endif

}  // namespace tessel
