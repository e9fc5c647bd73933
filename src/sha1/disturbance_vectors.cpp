#include "sha1/disturbance_vectors.h"

#include <array>
#include <cstddef>

namespace tessel {
namespace {

constexpr uint32_t rol(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

// The vector's words over steps -5..84, index + 5: zero over the sixteen
// words from step k except bit b of word k+15 and, for type II, bit b-1
// (mod 32) of words k+1 and k+3; the message expansion and its inverse give
// the rest.
constexpr std::array<uint32_t, 90> expandVector(int type, int k, int b) {
    std::array<uint32_t, 90> dv{};
    auto at = [&](int step) -> uint32_t& { return dv[static_cast<size_t>(step + 5)]; };
    at(k + 15) = uint32_t(1) << b;
    if (type == 2) at(k + 1) = at(k + 3) = rol(uint32_t(1) << b, 31);
    for (int i = k + 16; i < 85; ++i) at(i) = rol(at(i - 3) ^ at(i - 8) ^ at(i - 14) ^ at(i - 16), 1);
    for (int i = k + 15; i - 16 >= -5; --i) at(i - 16) = rol(at(i), 31) ^ at(i - 3) ^ at(i - 8) ^ at(i - 14);
    return dv;
}

// A disturbance in step j and its corrections in the five steps after it.
constexpr DisturbanceVector makeVector(int type, int k, int b, const char* name) {
    const std::array<uint32_t, 90> dv = expandVector(type, k, b);
    auto at = [&](int step) { return dv[static_cast<size_t>(step + 5)]; };
    const int quietFrom = type == 1 ? k + 5 : k + 9;
    DisturbanceVector v{uint8_t(type), uint8_t(k), uint8_t(b), uint8_t(quietFrom <= 58 ? 58 : 65), name, {}};
    for (int j = 0; j < 80; ++j)
        v.messageDifference[j] = at(j) ^ rol(at(j - 1), 5) ^ at(j - 2) ^ rol(at(j - 3), 30) ^
                                 rol(at(j - 4), 30) ^ rol(at(j - 5), 30);
    return v;
}

const DisturbanceVector VECTORS[SHA1_VECTOR_COUNT] = {
    makeVector(1, 43, 0, "I(43,0)"),   makeVector(1, 44, 0, "I(44,0)"),   makeVector(1, 45, 0, "I(45,0)"),
    makeVector(1, 46, 0, "I(46,0)"),   makeVector(1, 47, 0, "I(47,0)"),   makeVector(1, 48, 0, "I(48,0)"),
    makeVector(1, 49, 0, "I(49,0)"),   makeVector(1, 50, 0, "I(50,0)"),   makeVector(1, 51, 0, "I(51,0)"),
    makeVector(1, 52, 0, "I(52,0)"),   makeVector(1, 46, 2, "I(46,2)"),   makeVector(1, 47, 2, "I(47,2)"),
    makeVector(1, 48, 2, "I(48,2)"),   makeVector(1, 49, 2, "I(49,2)"),   makeVector(1, 50, 2, "I(50,2)"),
    makeVector(1, 51, 2, "I(51,2)"),   makeVector(2, 45, 0, "II(45,0)"),  makeVector(2, 46, 0, "II(46,0)"),
    makeVector(2, 47, 0, "II(47,0)"),  makeVector(2, 48, 0, "II(48,0)"),  makeVector(2, 49, 0, "II(49,0)"),
    makeVector(2, 50, 0, "II(50,0)"),  makeVector(2, 51, 0, "II(51,0)"),  makeVector(2, 52, 0, "II(52,0)"),
    makeVector(2, 53, 0, "II(53,0)"),  makeVector(2, 54, 0, "II(54,0)"),  makeVector(2, 55, 0, "II(55,0)"),
    makeVector(2, 56, 0, "II(56,0)"),  makeVector(2, 46, 2, "II(46,2)"),  makeVector(2, 49, 2, "II(49,2)"),
    makeVector(2, 50, 2, "II(50,2)"),  makeVector(2, 51, 2, "II(51,2)"),
};

const MessageCondition CONDITIONS[] = {
#include "sha1/vector_conditions.inc"
};

struct ConditionIndex {
    const MessageCondition* first[SHA1_VECTOR_COUNT + 1];
    ConditionIndex() {
        const int count = int(sizeof CONDITIONS / sizeof CONDITIONS[0]);
        int c = 0;
        for (int v = 0; v <= SHA1_VECTOR_COUNT; ++v) {
            while (c < count && CONDITIONS[c].vector < v) ++c;
            first[v] = CONDITIONS + c;
        }
    }
};

const ConditionIndex INDEX;

}  // namespace

const MessageCondition* vectorConditions(int index) { return INDEX.first[index]; }

const DisturbanceVector& disturbanceVector(int index) { return VECTORS[index]; }
const MessageCondition* messageConditions() { return CONDITIONS; }
int messageConditionCount() { return int(sizeof CONDITIONS / sizeof CONDITIONS[0]); }

}  // namespace tessel
