// The pieces behind DetectingSha1, each callable on its own so that tests and
// benchmarks can hold every path against OpenSSL's SHA-1 and each other.
#ifndef TESSEL_SHA1_SHA1_PATHS_H
#define TESSEL_SHA1_SHA1_PATHS_H

#include <cstddef>
#include <cstdint>

#include "sha1/disturbance_vectors.h"

namespace tessel {

// Which compression the detector runs.
enum class Sha1Path {
    Best,           // the fastest this processor has, chosen once per process
    Portable,       // C++ on every host and byte order
    ShaExtensions,  // x86 SHA instructions; Portable where the processor lacks them
};

// What one block's compression leaves for the detector: the expanded
// message, and the working state before steps 58 and 65.
struct BlockTrace {
    uint32_t w[80];
    uint32_t before58[5];
    uint32_t before65[5];
};

// Compresses one 64-byte block into `ihv`, recording the trace.
void sha1CompressPortable(uint32_t ihv[5], const unsigned char* block, BlockTrace& trace);

// True when sha1CompressShaExtensions can run (x86-64 with the SHA extensions
// and SSE4.1); always false elsewhere.
bool sha1ShaExtensionsAvailable();

// Compresses `count` consecutive blocks into `ihv` with the SHA instructions
// and filters each block's expanded message with sha1CandidateVectorsWide;
// a block with candidates goes to `inspect`, with the chaining values before
// and after it.  Call only when available.
using BlockInspector = void (*)(void* context, size_t index, const uint32_t ihvIn[5], const uint32_t ihvOut[5],
                                uint32_t candidates);
void sha1CompressShaExtensions(uint32_t ihv[5], const unsigned char* blocks, size_t count, BlockInspector inspect,
                               void* context);

// The vectors (bit i for vector i) whose every message condition the
// expanded message `w` meets: the only ones its block can be an attack on.
uint32_t sha1CandidateVectors(const uint32_t w[80]);
// The same with AVX2, eight vectors at a time; sha1CandidateVectors where
// the SHA-instruction path is not available.
uint32_t sha1CandidateVectorsWide(const uint32_t w[80]);

// True when the block is an attack block on vector `index`: recomputing it
// with the vector's message difference from the state before the vector's
// test step, back to a chaining value and on to the end, reaches the block's
// own output `ihvOut`.
bool sha1Recompresses(int index, const BlockTrace& trace, const uint32_t ihvOut[5]);

}  // namespace tessel

#endif
