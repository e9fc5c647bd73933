// The direct engine's one buffer.
#ifndef TESSEL_DIRECT_PASS_CHUNK_H
#define TESSEL_DIRECT_PASS_CHUNK_H

#include <cstdint>

namespace tessel {

// Every byte the direct engine moves passes through one buffer of this size.
// Large pieces halve the cost of each read and write against 64 KiB ones
// (measured, bench/end-to-end); the buffer and the certificate slot's 1 MiB
// stay within 2 MiB of what the process uses anyway.
constexpr uint32_t DIRECT_PASS_CHUNK = 512 * 1024;

}  // namespace tessel

#endif
