#include "sha1/lane_filter.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>
#include <utility>

#include "sha1/disturbance_vectors.h"

namespace tessel {
namespace {

int distanceRow(const MessageCondition& c) {
    const int distance = c.step2 - c.step1;
    const int rotation = (c.bit2 - c.bit1 + 32) % 32;
    const uint32_t parity = c.parity ? ~uint32_t(0) : 0;
    for (int i = 0; i < LANE_ROWS; ++i) {
        const LaneDistance& d = LANE_DISTANCES[i];
        if (d.distance == distance && d.rotation == rotation && d.parity == parity) return i;
    }
    return -1;
}

LaneFilter buildLaneFilter() {
    LaneFilter filter;
    // Families in table order; each split into groups of eight consecutive k.
    std::map<std::pair<int, int>, int> groupOf;  // (family, k / 8 slot) -> group
    std::map<std::tuple<int, int, int>, size_t> testOf;  // (group, row, start) -> test
    for (int v = 0; v < SHA1_VECTOR_COUNT; ++v) {
        const DisturbanceVector& dv = disturbanceVector(v);
        const int family = dv.type * 32 + dv.b;
        int familyFirstK = 64;
        for (int u = 0; u < SHA1_VECTOR_COUNT; ++u) {
            const DisturbanceVector& du = disturbanceVector(u);
            if (du.type * 32 + du.b == family && du.k < familyFirstK) familyFirstK = du.k;
        }
        const int slot = (dv.k - familyFirstK) / 8;
        const int lane = (dv.k - familyFirstK) % 8;
        const int baseK = familyFirstK + 8 * slot;
        auto found = groupOf.find({family, slot});
        int group;
        if (found == groupOf.end()) {
            group = int(filter.groups.size());
            groupOf[{family, slot}] = group;
            LaneGroup g{};
            for (int& x : g.vector) x = -1;
            for (LaneTest& t : g.tests) t.word = 16;
            for (uint32_t& x : g.unusedLanes) x = ~uint32_t(0);
            filter.groups.push_back(g);
        } else {
            group = found->second;
        }
        filter.groups[group].vector[lane] = v;
        filter.groups[group].unusedLanes[lane] = 0;
        for (const MessageCondition* c = vectorConditions(v); c != vectorConditions(v + 1); ++c) {
            const int row = distanceRow(*c);
            if (row < 0) return LaneFilter();
            const int start = c->step1 - dv.k + baseK;
            if (start < 16 || start + 8 > 88) return LaneFilter();
            auto key = std::make_tuple(group, row, start);
            auto t = testOf.find(key);
            if (t == testOf.end()) {
                LaneGroup& g = filter.groups[group];
                if (g.testCount == LANE_TESTS) return LaneFilter();
                g.tests[g.testCount].word = row * LANE_ROW_WORDS + start;
                t = testOf.emplace(key, size_t(g.testCount++)).first;
            }
            filter.groups[group].tests[t->second].bits[lane] |= uint32_t(1) << c->bit1;
        }
    }
    // The tests that read most lanes first: the group's early ones decide.
    for (LaneGroup& g : filter.groups)
        std::stable_sort(g.tests, g.tests + g.testCount, [](const LaneTest& a, const LaneTest& b) {
            int la = 0, lb = 0;
            for (int i = 0; i < 8; ++i) la += a.bits[i] != 0, lb += b.bits[i] != 0;
            return la > lb;
        });
    filter.usable = true;
    return filter;
}

}  // namespace

const LaneFilter& laneFilter() {
    static const LaneFilter filter = buildLaneFilter();
    return filter;
}

}  // namespace tessel
