// The detector's 32 disturbance vectors, each shown to be reachable: a block
// that meets the vector's conditions makes it a candidate on every filter,
// and its recompression fires exactly on the output that a reference
// computation written here, from the vectors' published definition, gives.
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha1/disturbance_vectors.h"
#include "sha1/sha1_paths.h"

namespace tessel {
namespace {

uint32_t rol(uint32_t x, int n) { return n % 32 == 0 ? x : (x << (n % 32)) | (x >> (32 - n % 32)); }

// The 32 vectors, as the 2017 detector lists them.
std::vector<std::string> publishedNames() {
    std::vector<std::string> names;
    for (int k = 43; k <= 52; ++k) names.push_back("I(" + std::to_string(k) + ",0)");
    for (int k = 46; k <= 51; ++k) names.push_back("I(" + std::to_string(k) + ",2)");
    for (int k = 45; k <= 56; ++k) names.push_back("II(" + std::to_string(k) + ",0)");
    for (int k : {46, 49, 50, 51}) names.push_back("II(" + std::to_string(k) + ",2)");
    return names;
}

// Reference: the vector's words -5..79, from its sixteen quiet words.
std::vector<uint32_t> referenceVector(int type, int k, int b) {
    std::vector<uint32_t> dv(85 + 5, 0);
    auto at = [&](int i) -> uint32_t& { return dv[size_t(i + 5)]; };
    at(k + 15) = 1u << b;
    if (type == 2) at(k + 1) = at(k + 3) = rol(1u << b, 31);
    for (int i = k + 16; i < 85; ++i) at(i) = rol(at(i - 3) ^ at(i - 8) ^ at(i - 14) ^ at(i - 16), 1);
    for (int i = k - 1; i >= -5; --i) at(i) = rol(at(i + 16), 31) ^ at(i + 13) ^ at(i + 8) ^ at(i + 2);
    return dv;
}

std::vector<uint32_t> referenceDifference(int type, int k, int b) {
    const std::vector<uint32_t> dv = referenceVector(type, k, b);
    auto at = [&](int i) { return dv[size_t(i + 5)]; };
    std::vector<uint32_t> dm(80);
    for (int j = 0; j < 80; ++j)
        dm[size_t(j)] = at(j) ^ rol(at(j - 1), 5) ^ at(j - 2) ^ rol(at(j - 3), 30) ^ rol(at(j - 4), 30) ^
                        rol(at(j - 5), 30);
    return dm;
}

uint32_t f(int step, uint32_t b, uint32_t c, uint32_t d) {
    if (step < 20) return (b & c) | (~b & d);
    if (step >= 40 && step < 60) return (b & c) | (b & d) | (c & d);
    return b ^ c ^ d;
}
const uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// From the state {a,b,c,d,e} before step `t`: back to the chaining value and
// on to the block's output, with message words `w`.
std::vector<uint32_t> referenceRecompression(const uint32_t state[5], int t, const std::vector<uint32_t>& w) {
    uint32_t s[5];
    std::memcpy(s, state, sizeof s);
    for (int i = t - 1; i >= 0; --i) {
        const uint32_t a = s[1], b = rol(s[2], 2), c = s[3], d = s[4];
        const uint32_t e = s[0] - rol(a, 5) - f(i, b, c, d) - K[i / 20] - w[size_t(i)];
        s[0] = a, s[1] = b, s[2] = c, s[3] = d, s[4] = e;
    }
    uint32_t ahead[5];
    std::memcpy(ahead, state, sizeof ahead);
    for (int i = t; i < 80; ++i) {
        const uint32_t x = rol(ahead[0], 5) + f(i, ahead[1], ahead[2], ahead[3]) + ahead[4] + K[i / 20] + w[size_t(i)];
        ahead[4] = ahead[3], ahead[3] = ahead[2], ahead[2] = rol(ahead[1], 30), ahead[1] = ahead[0], ahead[0] = x;
    }
    std::vector<uint32_t> out(5);
    for (int i = 0; i < 5; ++i) out[size_t(i)] = s[i] + ahead[i];
    return out;
}

// Every expanded message bit as a sum of the block's 512 bits.
using Bits = std::bitset<512>;
std::vector<std::vector<Bits>> expansionOfBits() {
    std::vector<std::vector<Bits>> e(80, std::vector<Bits>(32));
    for (int j = 0; j < 16; ++j)
        for (int p = 0; p < 32; ++p) e[size_t(j)][size_t(p)].set(size_t(32 * j + p));
    for (int j = 16; j < 80; ++j)
        for (int p = 0; p < 32; ++p) {
            const size_t q = size_t((p + 31) % 32);
            e[size_t(j)][size_t(p)] = e[size_t(j - 3)][q] ^ e[size_t(j - 8)][q] ^ e[size_t(j - 14)][q] ^ e[size_t(j - 16)][q];
        }
    return e;
}

// A random block whose expanded message meets every condition of `vector`.
std::vector<unsigned char> blockMeeting(int vector, std::mt19937& rng) {
    static const std::vector<std::vector<Bits>> e = expansionOfBits();
    std::vector<std::pair<Bits, bool>> rows;
    for (const MessageCondition* c = vectorConditions(vector); c != vectorConditions(vector + 1); ++c)
        rows.push_back({e[c->step1][c->bit1] ^ e[c->step2][c->bit2], c->parity != 0});
    // Gauss-Jordan: afterwards each row's pivot is in no other row, so
    // flipping it mends that row alone.
    std::vector<size_t> pivots;
    for (size_t r = 0; r < rows.size(); ++r) {
        size_t p = 0;
        while (p < 512 && !rows[r].first[p]) ++p;
        if (p == 512) {
            EXPECT_FALSE(rows[r].second) << "contradictory conditions for " << disturbanceVector(vector).name;
            pivots.push_back(512);
            continue;
        }
        for (size_t o = 0; o < rows.size(); ++o)
            if (o != r && rows[o].first[p]) rows[o].first ^= rows[r].first, rows[o].second ^= rows[r].second;
        pivots.push_back(p);
    }
    Bits m;
    for (size_t i = 0; i < 512; ++i) m[i] = rng() & 1;
    for (size_t r = 0; r < rows.size(); ++r)
        if (pivots[r] < 512 && ((rows[r].first & m).count() % 2 == 1) != rows[r].second) m.flip(pivots[r]);
    std::vector<unsigned char> block(64);
    for (int j = 0; j < 16; ++j) {
        uint32_t word = 0;
        for (int p = 0; p < 32; ++p) word |= uint32_t(m[size_t(32 * j + p)]) << p;
        for (int i = 0; i < 4; ++i) block[size_t(4 * j + i)] = static_cast<unsigned char>(word >> (24 - 8 * i));
    }
    return block;
}

TEST(Sha1Vectors, TheTableIsThePublishedOneAndEachVectorIsItsDefinition) {
    const std::vector<std::string> names = publishedNames();
    ASSERT_EQ(int(names.size()), SHA1_VECTOR_COUNT);
    for (int v = 0; v < SHA1_VECTOR_COUNT; ++v) {
        const DisturbanceVector& dv = disturbanceVector(v);
        EXPECT_EQ(names[size_t(v)], dv.name);
        const std::string named = std::string(dv.type == 1 ? "I(" : "II(") + std::to_string(dv.k) + "," +
                                  std::to_string(dv.b) + ")";
        EXPECT_EQ(named, dv.name);
        const std::vector<uint32_t> dm = referenceDifference(dv.type, dv.k, dv.b);
        EXPECT_EQ(0, std::memcmp(dm.data(), dv.messageDifference, sizeof dv.messageDifference)) << dv.name;
        // The pair's states agree before the test step: no disturbance in the
        // five steps before it.
        const std::vector<uint32_t> d = referenceVector(dv.type, dv.k, dv.b);
        for (int i = dv.testStep - 5; i < dv.testStep; ++i) EXPECT_EQ(0u, d[size_t(i + 5)]) << dv.name << " step " << i;
        EXPECT_TRUE(dv.testStep == 58 || dv.testStep == 65) << dv.name;
        EXPECT_GE(vectorConditions(v + 1) - vectorConditions(v), 6) << dv.name;
    }
}

TEST(Sha1Vectors, EveryVectorCanBeACandidateAndItsRecompressionFires) {
    std::mt19937 rng(26);
    for (int v = 0; v < SHA1_VECTOR_COUNT; ++v) {
        const DisturbanceVector& dv = disturbanceVector(v);
        SCOPED_TRACE(dv.name);
        const std::vector<unsigned char> block = blockMeeting(v, rng);
        BlockTrace trace;
        uint32_t ihv[5] = {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
        sha1CompressPortable(ihv, block.data(), trace);
        EXPECT_TRUE(sha1CandidateVectors(trace.w) >> v & 1);
        EXPECT_TRUE(sha1CandidateVectorsWide(trace.w) >> v & 1);
        // Breaking any one condition takes the vector out again.
        for (const MessageCondition* c = vectorConditions(v); c != vectorConditions(v + 1); ++c) {
            uint32_t w[80];
            std::memcpy(w, trace.w, sizeof w);
            w[c->step1] ^= uint32_t(1) << c->bit1;
            EXPECT_FALSE(sha1CandidateVectors(w) >> v & 1);
            EXPECT_FALSE(sha1CandidateVectorsWide(w) >> v & 1);
        }
        std::vector<uint32_t> w2(80);
        const std::vector<uint32_t> dm = referenceDifference(dv.type, dv.k, dv.b);
        for (int i = 0; i < 80; ++i) w2[size_t(i)] = trace.w[i] ^ dm[size_t(i)];
        const uint32_t* state = dv.testStep == 58 ? trace.before58 : trace.before65;
        std::vector<uint32_t> colliding = referenceRecompression(state, dv.testStep, w2);
        EXPECT_TRUE(sha1Recompresses(v, trace, colliding.data()));
        colliding[size_t(v % 5)] ^= 1u << (v % 32);
        EXPECT_FALSE(sha1Recompresses(v, trace, colliding.data()));
    }
}

TEST(Sha1Vectors, BothFiltersAgreeOnRandomMessages) {
    std::mt19937 rng(1);
    int candidates = 0;
    for (int n = 0; n < 20000; ++n) {
        unsigned char block[64];
        for (unsigned char& c : block) c = static_cast<unsigned char>(rng());
        BlockTrace trace;
        uint32_t ihv[5] = {};
        sha1CompressPortable(ihv, block, trace);
        const uint32_t portable = sha1CandidateVectors(trace.w);
        ASSERT_EQ(portable, sha1CandidateVectorsWide(trace.w)) << n;
        candidates += portable != 0;
    }
    // About one block in twenty meets some vector's conditions: the filter
    // passes no more than that to the recompression.
    EXPECT_LT(candidates, 20000 / 10);
}

}  // namespace
}  // namespace tessel
