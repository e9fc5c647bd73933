// The CRC-32 implementations behind crc32Extend, each callable on its own so
// that tests and benchmarks can hold every path against an independent CRC.
// All of them chain zlib style, like crc32Extend.
#ifndef TESSEL_CRC32_CRC32_PATHS_H
#define TESSEL_CRC32_CRC32_PATHS_H

#include <cstddef>
#include <cstdint>

namespace tessel {

// Table-driven, sixteen bytes per step; runs on every host and byte order.
uint32_t crc32Portable(uint32_t crc, const unsigned char* data, size_t length);

// True when this processor can run crc32Folding's carry-less multiply
// (x86-64 with PCLMULQDQ and SSE4.1); always false elsewhere.
bool crc32FoldingAvailable();

// Folds 64 bytes per step with carry-less multiplies.  Call it only when
// crc32FoldingAvailable(); on other hosts it is crc32Portable.
uint32_t crc32Folding(uint32_t crc, const unsigned char* data, size_t length);

// True when crc32WideFolding's 256-bit carry-less multiply can run (x86-64
// with VPCLMULQDQ and AVX2, and a system that saves the 256-bit registers).
bool crc32WideFoldingAvailable();

// crc32Folding with 128 bytes per step.  Call it only when
// crc32WideFoldingAvailable(); on other hosts it is crc32Portable.
uint32_t crc32WideFolding(uint32_t crc, const unsigned char* data, size_t length);

}  // namespace tessel

#endif
