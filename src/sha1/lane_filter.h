// The message conditions rearranged for eight vectors at a time.  Every
// condition reads one bit of W[j] ^ rotr(W[j+d], s) ^ p, where the distance
// d (1, 4 or 5) fixes the rotation s and the parity p; and the vectors of one
// family (type and starting bit) are shifts of each other by k, so one
// 8-word load of such a word row, at the step offset of a condition, tests
// that condition for eight consecutive members of a family at once.
#ifndef TESSEL_SHA1_LANE_FILTER_H
#define TESSEL_SHA1_LANE_FILTER_H

#include <cstdint>
#include <vector>

namespace tessel {

// One row of words per distance, indexed by step.
constexpr int LANE_ROW_WORDS = 128;

struct LaneDistance {
    int distance;
    int rotation;     // right rotation of W[j+d]
    uint32_t parity;  // all ones when the two bits must differ
};

// The rows every condition of the table falls in: the SHA-instruction path
// computes them with these constants.
constexpr int LANE_ROWS = 3;
constexpr LaneDistance LANE_DISTANCES[LANE_ROWS] = {{1, 5, ~uint32_t(0)}, {4, 25, 0}, {5, 30, ~uint32_t(0)}};

struct alignas(32) LaneTest {
    uint32_t bits[8];  // the condition bits each lane reads there; 0 for none
    int word;          // row * LANE_ROW_WORDS + the row word of lane 0
};

// The most tests any group has, so that the loop over them has a fixed
// length; the tests past a group's own read nothing.
constexpr int LANE_TESTS = 20;

struct LaneGroup {
    int vector[8];  // the vector index each lane stands for, or -1
    LaneTest tests[LANE_TESTS];
    int testCount = 0;
    // Lanes standing for no vector count as failed from the start.
    uint32_t unusedLanes[8];
};

struct LaneFilter {
    bool usable = false;  // false when some condition fits no row
    std::vector<LaneGroup> groups;
};

const LaneFilter& laneFilter();

}  // namespace tessel

#endif
