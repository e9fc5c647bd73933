// The 32 disturbance vectors the known SHA-1 collision attacks are built on,
// with what the detector needs of each: the message difference of an attack
// block, the step from which the two computations are recompressed, and the
// message-bit conditions every attack block on the vector meets.
#ifndef TESSEL_SHA1_DISTURBANCE_VECTORS_H
#define TESSEL_SHA1_DISTURBANCE_VECTORS_H

#include <cstdint>

namespace tessel {

constexpr int SHA1_VECTOR_COUNT = 32;

struct DisturbanceVector {
    uint8_t type;      // I or II in the usual classification
    uint8_t k;         // first step of its 16 quiet words
    uint8_t b;         // the bit that starts it
    uint8_t testStep;  // the states of the pair agree before this step
    const char* name;  // "II(52,0)"
    uint32_t messageDifference[80];
};

// Two expanded message bits of an attack block on `vector` that differ by
// `parity`: bit `bit1` of word `step1` and bit `bit2` of word `step2`.
struct MessageCondition {
    uint8_t vector, step1, bit1, step2, bit2, parity;
};

const DisturbanceVector& disturbanceVector(int index);

// Every condition, those of one vector together, vectors in table order.
const MessageCondition* messageConditions();
int messageConditionCount();
// The first of vector `index`'s conditions; for SHA1_VECTOR_COUNT, the end.
const MessageCondition* vectorConditions(int index);

}  // namespace tessel

#endif
