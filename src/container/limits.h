// Size limits shared by both engines.
#ifndef TESSEL_CONTAINER_LIMITS_H
#define TESSEL_CONTAINER_LIMITS_H

#include <cstdint>

#include "tessel.h"

namespace tessel {

// Containers stay below 2^31 bytes: the signature primitives take the covered
// range as a signed 32-bit length, and the streaming engine's offsets reach
// the stream as signed values.
constexpr uint64_t CONTAINER_LIMIT = 0x7FFFFFFFu;

// Bytes a container adds to its payloads: header, three length words and the
// largest signature (the plain layout has one word less).
constexpr uint64_t CERT_LAYOUT_OVERHEAD = 16 + 4 + 4 + 4 + SIGNATURE_MAX;
constexpr uint64_t PLAIN_LAYOUT_OVERHEAD = 16 + 4 + 4 + SIGNATURE_MAX;

// True when payloads of these sizes make a container within the limit, even
// with the largest signature.  Sizes are 64-bit so that nothing wraps.
inline bool containerFits(uint64_t payloads, uint64_t overhead) {
    return payloads + overhead <= CONTAINER_LIMIT;
}

}  // namespace tessel

#endif
