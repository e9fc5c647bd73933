// The collision-detecting SHA-1, held against independent oracles: sha1cdsum
// (Debian's own collision detector) for the verdict, OpenSSL's EVP SHA-1 for
// the digest, and the public collision pairs themselves for where the
// colliding block lies.  Every path of the detector is run on its own, fed in
// the piece sizes the engines feed it.
//
// The detector is internal, so this binary compiles its sources a second time.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sha1/sha1_detect.h"
#include "sha1/sha1_paths.h"
#include "support/files.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Digest = std::array<unsigned char, tessel::SHA1_DIGEST_BYTES>;

struct Outcome {
    Digest digest{};
    bool attacked = false;
    tessel::Sha1Attack attack;
};

// How an input is cut into the pieces a caller hands the detector: the sizes
// in `pattern`, repeated until the input runs out.  An empty pattern is the
// whole input in one call.
struct Split {
    const char* name;
    std::vector<size_t> pattern;
};

// The engines' piece sizes: a byte at a time, around a block, the streaming
// engine's chunk and the direct engine's read buffer (each one off too, so
// that the pieces cross the buffers' boundaries inside a block).
const Split ENGINE_SPLITS[] = {
    {"whole", {}},
    {"1 byte", {1}},
    {"63 bytes", {63}},
    {"64 bytes", {64}},
    {"65 bytes", {65}},
    {"128 KiB", {STREAM_CHUNK_SIZE}},
    {"128 KiB + 1", {STREAM_CHUNK_SIZE + 1}},
    {"512 KiB", {512 * 1024}},
    {"512 KiB - 1", {512 * 1024 - 1}},
    {"mixed", {1, 63, 0, 64, 65, 127, 3, STREAM_CHUNK_SIZE - 5}},
};

// One way of running the detector: the running object on one of its paths,
// or the one-shot call, which takes the processor's best.
struct Path {
    const char* name;
    bool available;
    tessel::Sha1Path path;
    Outcome (*hash)(tessel::Sha1Path path, const unsigned char* data, size_t length, const Split& split);
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

template <typename Feed>
void feedInPieces(const unsigned char* data, size_t length, const Split& split, Feed feed) {
    if (split.pattern.empty()) {
        feed(data, length);
        return;
    }
    for (size_t at = 0, i = 0; at < length; ++i) {
        size_t piece = std::min(length - at, split.pattern[i % split.pattern.size()]);
        feed(data + at, piece);
        at += piece;
    }
}

Outcome runningObject(tessel::Sha1Path path, const unsigned char* data, size_t length, const Split& split) {
    tessel::DetectingSha1 sha(path);
    feedInPieces(data, length, split, [&](const unsigned char* p, size_t n) { sha.update(p, n); });
    EXPECT_EQ(length, sha.length());
    Outcome out;
    unsigned char digest[tessel::SHA1_DIGEST_BYTES];
    sha.finish(digest);
    std::memcpy(out.digest.data(), digest, sizeof digest);
    out.attacked = sha.attacked();
    out.attack = sha.attack();
    return out;
}

Outcome oneShot(tessel::Sha1Path, const unsigned char* data, size_t length, const Split&) {
    Outcome out;
    unsigned char digest[tessel::SHA1_DIGEST_BYTES];
    out.attacked = tessel::sha1Detect(data, length, digest, &out.attack);
    std::memcpy(out.digest.data(), digest, sizeof digest);
    // Without a place for the attack the verdict and digest stay the same.
    unsigned char again[tessel::SHA1_DIGEST_BYTES];
    EXPECT_EQ(out.attacked, tessel::sha1Detect(data, length, again));
    EXPECT_EQ(0, std::memcmp(digest, again, sizeof digest));
    return out;
}

std::vector<Path> paths() {
    return {
        {"portable", true, tessel::Sha1Path::Portable, runningObject},
        {"sha_extensions", tessel::sha1ShaExtensionsAvailable(), tessel::Sha1Path::ShaExtensions, runningObject},
        {"best", true, tessel::Sha1Path::Best, runningObject},
        {"one_shot", true, tessel::Sha1Path::Best, oneShot},
    };
}

std::string pathName(const testing::TestParamInfo<Path>& info) { return info.param.name; }

class Sha1Path : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!GetParam().available) GTEST_SKIP() << GetParam().name << " path not available on this processor";
    }
    Outcome hash(const Bytes& data, const Split& split = ENGINE_SPLITS[0]) const {
        return GetParam().hash(GetParam().path, data.data(), data.size(), split);
    }
};

// ---- the oracles ----

Digest opensslSha1(const unsigned char* data, size_t length) {
    Digest d{};
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data, length, d.data(), &n, EVP_sha1(), nullptr));
    EXPECT_EQ(d.size(), n);
    return d;
}
Digest opensslSha1(const Bytes& data) { return opensslSha1(data.data(), data.size()); }

std::string hex(const Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) s += {digits[c >> 4], digits[c & 15]};
    return s;
}

// What sha1cdsum says of some bytes: its digest in hex, and whether it marks
// them as a collision attack ("*coll*").  Its digest of an attack is not
// SHA-1 (it hardens it), so only the verdict counts there.
struct Sha1cdVerdict {
    std::string digest;
    bool collision = false;
};

Sha1cdVerdict sha1cdsum(const ScratchDir& dir, const Bytes& data) {
    const std::string file = dir.file("input.bin");
    writeFile(file, data);
    bool ok = false;
    std::string line = commandOutput("sha1cdsum " + shellQuote(file), ok);
    Sha1cdVerdict v;
    if (!ok || line.size() < 41) {
        ADD_FAILURE() << "sha1cdsum failed (Debian package sha1cdsum): " << line;
        return v;
    }
    v.digest = line.substr(0, 40);
    v.collision = line.find(" *coll* ") != std::string::npos;
    return v;
}

struct CollisionFile {
    const char* name;
    const char* partner;
};

const CollisionFile COLLISION_FILES[] = {
    {"shattered-1-head.pdf", "shattered-2-head.pdf"},
    {"shattered-2-head.pdf", "shattered-1-head.pdf"},
    {"sha-mbles-1.bin", "sha-mbles-2.bin"},
    {"sha-mbles-2.bin", "sha-mbles-1.bin"},
};

Bytes collisionFile(const char* name) { return readFile(fixture(std::string("collisions/") + name)); }

// The offset of the block that completes the collision, from the pair alone:
// the first whole-block prefixes of the two files that differ and yet share
// one SHA-1 end with it (their chaining values first meet after it).
// Returns -1 when the pair never meets.
long long collidingBlockOffset(const Bytes& a, const Bytes& b) {
    const size_t size = std::min(a.size(), b.size());
    for (size_t n = tessel::SHA1_BLOCK_BYTES; n <= size; n += tessel::SHA1_BLOCK_BYTES) {
        bool differ = !std::equal(a.begin(), a.begin() + n, b.begin());
        if (differ && opensslSha1(a.data(), n) == opensslSha1(b.data(), n))
            return static_cast<long long>(n - tessel::SHA1_BLOCK_BYTES);
    }
    return -1;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(AllPaths, Sha1Path, testing::ValuesIn(paths()), pathName);

// ---- the vector table ----

TEST(Sha1Vectors, NamesTheThirtyTwoVectorsOfThePublishedDetector) {
    std::set<std::string> want;
    for (int k = 43; k <= 52; ++k) want.insert("I(" + std::to_string(k) + ",0)");
    for (int k = 46; k <= 51; ++k) want.insert("I(" + std::to_string(k) + ",2)");
    for (int k = 45; k <= 56; ++k) want.insert("II(" + std::to_string(k) + ",0)");
    for (int k : {46, 49, 50, 51}) want.insert("II(" + std::to_string(k) + ",2)");
    ASSERT_EQ(32u, want.size());

    ASSERT_EQ(32, tessel::sha1VectorCount());
    std::set<std::string> got;
    for (int v = 0; v < tessel::sha1VectorCount(); ++v) got.insert(tessel::sha1VectorName(v));
    EXPECT_EQ(want, got);
    for (int v : {-1, 32, 1000}) EXPECT_STREQ("unknown", tessel::sha1VectorName(v)) << v;
}

// ---- every vector reached ----
//
// A collision pair exists for two vectors only, so each vector's check is
// driven in its two halves: the filter lets through a block that meets the
// vector's message conditions (and stops it when one condition fails), and
// the recompression recognises the block's partner under the vector's
// message difference.  A slip in the table (a name on the wrong vector, a
// difference off by a word, a condition that can never hold) fails here.

uint32_t rol(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

// The vector's name from its own fields: a name put on the wrong row shows.
TEST(Sha1Vectors, EachNameMatchesItsVector) {
    for (int v = 0; v < tessel::sha1VectorCount(); ++v) {
        const tessel::DisturbanceVector& dv = tessel::disturbanceVector(v);
        const std::string want = std::string(dv.type == 1 ? "I" : "II") + "(" + std::to_string(dv.k) + "," +
                                 std::to_string(dv.b) + ")";
        EXPECT_EQ(want, tessel::sha1VectorName(v)) << v;
        EXPECT_TRUE(dv.type == 1 || dv.type == 2) << v;
    }
}

// A partner block differs from the block by the difference in every
// expanded word, so the difference must itself be an expanded message: any
// word off breaks the expansion.  No two vectors share one.
TEST(Sha1Vectors, EachMessageDifferenceIsAnExpandedMessage) {
    std::set<std::vector<uint32_t>> seen;
    for (int v = 0; v < tessel::sha1VectorCount(); ++v) {
        const uint32_t* d = tessel::disturbanceVector(v).messageDifference;
        for (int i = 16; i < 80; ++i)
            EXPECT_EQ(rol(d[i - 3] ^ d[i - 8] ^ d[i - 14] ^ d[i - 16], 1), d[i])
                << tessel::sha1VectorName(v) << ", word " << i;
        std::vector<uint32_t> words(d, d + 80);
        EXPECT_NE(std::vector<uint32_t>(80, 0), words) << tessel::sha1VectorName(v);
        EXPECT_TRUE(seen.insert(words).second) << tessel::sha1VectorName(v) << " repeats another's difference";
    }
}

namespace {

// Each bit of the expanded message as a sum (over GF(2)) of the block's 512
// bits: bit j of word i of the block is bit 32 i + j.
using Sum = std::bitset<512>;

std::vector<std::array<Sum, 32>> expandedBitSums() {
    std::vector<std::array<Sum, 32>> w(80);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j) w[i][j].set(32 * i + j);
    for (int i = 16; i < 80; ++i)
        for (int j = 0; j < 32; ++j)  // rotated left by one: bit j comes from bit j - 1
            w[i][j] = w[i - 3][(j + 31) % 32] ^ w[i - 8][(j + 31) % 32] ^ w[i - 14][(j + 31) % 32] ^
                      w[i - 16][(j + 31) % 32];
    return w;
}

struct Equation {
    Sum sum;
    bool value;
};

// A block whose bits meet every equation, the free bits drawn from `gen`;
// false when the equations contradict each other.
bool solve(std::vector<Equation> rows, std::mt19937& gen, unsigned char (&block)[64]) {
    std::vector<int> pivotOf;
    size_t rank = 0;
    for (int bit = 0; bit < 512 && rank < rows.size(); ++bit) {
        size_t r = rank;
        while (r < rows.size() && !rows[r].sum.test(bit)) ++r;
        if (r == rows.size()) continue;
        std::swap(rows[r], rows[rank]);
        for (size_t o = 0; o < rows.size(); ++o)
            if (o != rank && rows[o].sum.test(bit)) rows[o].sum ^= rows[rank].sum, rows[o].value ^= rows[rank].value;
        pivotOf.push_back(bit);
        ++rank;
    }
    for (size_t r = rank; r < rows.size(); ++r)
        if (rows[r].value) return false;
    Sum x;
    for (int bit = 0; bit < 512; ++bit) x[bit] = gen() & 1;
    for (size_t r = 0; r < rank; ++r) {  // each pivot fixed from the free bits
        Sum others = rows[r].sum;
        others.reset(pivotOf[r]);
        x[pivotOf[r]] = rows[r].value ^ ((others & x).count() & 1);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t word = 0;
        for (int j = 0; j < 32; ++j) word |= uint32_t(x[32 * i + j]) << j;
        for (int k = 0; k < 4; ++k) block[4 * i + k] = static_cast<unsigned char>(word >> (24 - 8 * k));
    }
    return true;
}

std::vector<const tessel::MessageCondition*> conditionsOf(int vector) {
    std::vector<const tessel::MessageCondition*> found;
    const tessel::MessageCondition* c = tessel::messageConditions();
    for (int i = 0; i < tessel::messageConditionCount(); ++i)
        if (c[i].vector == vector) found.push_back(&c[i]);
    return found;
}

using Filter = uint32_t (*)(const uint32_t w[80]);

// The filter's verdict on the block's expanded message, as the portable
// compression records it.
uint32_t candidatesOf(Filter filter, const unsigned char (&block)[64]) {
    uint32_t ihv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    tessel::BlockTrace trace;
    tessel::sha1CompressPortable(ihv, block, trace);
    return filter(trace.w);
}

struct FilterPath {
    const char* name;
    Filter filter;
};

void PrintTo(const FilterPath& f, std::ostream* os) { *os << f.name; }

// The portable filter, and the one beside the SHA instructions (eight
// vectors at a time with AVX2, or the portable one where that is missing).
const FilterPath FILTERS[] = {
    {"portable", tessel::sha1CandidateVectors},
    {"wide", tessel::sha1CandidateVectorsWide},
};

class Sha1Filter : public testing::TestWithParam<FilterPath> {};

std::string filterName(const testing::TestParamInfo<FilterPath>& info) { return info.param.name; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(BothFilters, Sha1Filter, testing::ValuesIn(FILTERS), filterName);

// For each vector: a block built to meet all its conditions passes the
// filter for it; the same with any one condition turned round does not.
TEST_P(Sha1Filter, LetsThroughExactlyTheBlocksThatMeetAVectorsConditions) {
    const Filter filter = GetParam().filter;
    const std::vector<std::array<Sum, 32>> w = expandedBitSums();
    std::mt19937 gen(41);
    for (int v = 0; v < tessel::sha1VectorCount(); ++v) {
        SCOPED_TRACE(tessel::sha1VectorName(v));
        const std::vector<const tessel::MessageCondition*> conditions = conditionsOf(v);
        ASSERT_FALSE(conditions.empty());
        std::vector<Equation> rows;
        for (const tessel::MessageCondition* c : conditions)
            rows.push_back({w[c->step1][c->bit1] ^ w[c->step2][c->bit2], c->parity != 0});
        unsigned char block[64];
        ASSERT_TRUE(solve(rows, gen, block)) << "its conditions contradict each other";
        EXPECT_TRUE(candidatesOf(filter, block) >> v & 1);
        for (size_t broken = 0; broken < rows.size(); ++broken) {
            std::vector<Equation> turned = rows;
            turned[broken].value = !turned[broken].value;
            if (!solve(turned, gen, block)) continue;  // implied by the others
            EXPECT_FALSE(candidatesOf(filter, block) >> v & 1) << "condition " << broken << " turned round";
        }
    }
}

// Random blocks, which pass for a vector now and then: the wide filter gives
// the portable one's verdict on every one.
TEST(Sha1Filters, AgreeOnRandomBlocks) {
    std::mt19937 gen(47);
    int passed = 0;
    for (int i = 0; i < 20000; ++i) {
        unsigned char block[64];
        for (unsigned char& c : block) c = static_cast<unsigned char>(gen());
        const uint32_t want = candidatesOf(tessel::sha1CandidateVectors, block);
        ASSERT_EQ(want, candidatesOf(tessel::sha1CandidateVectorsWide, block)) << "block " << i;
        passed += want != 0;
    }
    EXPECT_GT(passed, 0);  // otherwise the blocks showed nothing
}

namespace {

constexpr uint32_t ROUND_CONSTANT[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

uint32_t roundFunction(int step, uint32_t b, uint32_t c, uint32_t d) {
    if (step < 20) return (b & c) | (~b & d);
    if (step < 40 || step >= 60) return b ^ c ^ d;
    return (b & c) | (b & d) | (c & d);
}

void forward(uint32_t s[5], int step, uint32_t w) {
    const uint32_t t = rol(s[0], 5) + roundFunction(step, s[1], s[2], s[3]) + s[4] + ROUND_CONSTANT[step / 20] + w;
    s[4] = s[3], s[3] = s[2], s[2] = rol(s[1], 30), s[1] = s[0], s[0] = t;
}

void backward(uint32_t s[5], int step, uint32_t w) {
    const uint32_t a = s[1], b = rol(s[2], 2), c = s[3], d = s[4];
    s[4] = s[0] - rol(a, 5) - roundFunction(step, b, c, d) - ROUND_CONSTANT[step / 20] - w;
    s[0] = a, s[1] = b, s[2] = c, s[3] = d;
}

std::array<uint32_t, 80> expand(const uint32_t (&block)[16]) {
    std::array<uint32_t, 80> w{};
    for (int i = 0; i < 16; ++i) w[i] = block[i];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    return w;
}

// The chaining value and block of the partner that agrees with the block's
// computation in the state before `testStep` and differs from it by the
// vector's difference in the message, and the partner's output: what an
// attack block's twin is.
std::array<uint32_t, 5> partnerOutput(const tessel::DisturbanceVector& dv, const uint32_t (&ihv)[5],
                                      const uint32_t (&block)[16]) {
    const std::array<uint32_t, 80> w = expand(block);
    uint32_t s[5] = {ihv[0], ihv[1], ihv[2], ihv[3], ihv[4]};
    for (int i = 0; i < dv.testStep; ++i) forward(s, i, w[i]);
    uint32_t partnerBlock[16];
    for (int i = 0; i < 16; ++i) partnerBlock[i] = block[i] ^ dv.messageDifference[i];
    const std::array<uint32_t, 80> pw = expand(partnerBlock);
    for (int i = dv.testStep - 1; i >= 0; --i) backward(s, i, pw[i]);
    uint32_t partnerIhv[5] = {s[0], s[1], s[2], s[3], s[4]};
    for (int i = 0; i < 80; ++i) forward(s, i, pw[i]);
    return {partnerIhv[0] + s[0], partnerIhv[1] + s[1], partnerIhv[2] + s[2], partnerIhv[3] + s[3],
            partnerIhv[4] + s[4]};
}

}  // namespace

// For each vector, on random blocks: handed the output of the block's twin
// under that vector, the recompression says "attack" for that vector and no
// other; handed the block's own output, for none.
TEST(Sha1Vectors, TheRecompressionRecognisesEachVectorsTwinAndNoOther) {
    std::mt19937 gen(43);
    for (int round = 0; round < 4; ++round) {
        uint32_t ihv[5], block[16];
        for (uint32_t& x : ihv) x = gen();
        for (uint32_t& x : block) x = gen();
        unsigned char bytes[64];
        for (int i = 0; i < 16; ++i)
            for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<unsigned char>(block[i] >> (24 - 8 * k));
        uint32_t out[5] = {ihv[0], ihv[1], ihv[2], ihv[3], ihv[4]};
        tessel::BlockTrace trace;
        tessel::sha1CompressPortable(out, bytes, trace);
        for (int v = 0; v < tessel::sha1VectorCount(); ++v) {
            SCOPED_TRACE(testing::Message() << tessel::sha1VectorName(v) << ", block " << round);
            const std::array<uint32_t, 5> twin = partnerOutput(tessel::disturbanceVector(v), ihv, block);
            for (int u = 0; u < tessel::sha1VectorCount(); ++u)
                EXPECT_EQ(u == v, tessel::sha1Recompresses(u, trace, twin.data())) << "checked as "
                                                                                   << tessel::sha1VectorName(u);
            EXPECT_FALSE(tessel::sha1Recompresses(v, trace, out));
        }
    }
}

// ---- the collision pairs ----

// Both halves of each pair: the verdict is sha1cdsum's, the digest is still
// standard SHA-1, and the offset is that of the block where the pair's
// chaining values meet; sha1cdsum agrees that a prefix ending with that block
// is an attack and one ending a block earlier is not.
TEST_P(Sha1Path, FindsTheAttackInEveryCollisionFileAtItsCollidingBlock) {
    ScratchDir dir;
    for (const CollisionFile& f : COLLISION_FILES) {
        SCOPED_TRACE(f.name);
        const Bytes data = collisionFile(f.name), partner = collisionFile(f.partner);
        ASSERT_EQ(opensslSha1(data), opensslSha1(partner)) << "the fixture pair no longer collides";
        ASSERT_TRUE(sha1cdsum(dir, data).collision);

        const long long block = collidingBlockOffset(data, partner);
        ASSERT_GE(block, 0);
        EXPECT_TRUE(sha1cdsum(dir, prefix(data, block + tessel::SHA1_BLOCK_BYTES)).collision);
        EXPECT_FALSE(sha1cdsum(dir, prefix(data, block)).collision);

        for (const Split& split : ENGINE_SPLITS) {
            SCOPED_TRACE(split.name);
            const Outcome out = GetParam().hash(GetParam().path, data.data(), data.size(), split);
            EXPECT_EQ(hex(opensslSha1(data)), hex(out.digest));
            ASSERT_TRUE(out.attacked);
            EXPECT_EQ(uint64_t(block), out.attack.offset);
            EXPECT_GE(out.attack.vector, 0);
            EXPECT_LT(out.attack.vector, tessel::sha1VectorCount());
            EXPECT_STRNE("unknown", tessel::sha1VectorName(out.attack.vector));
        }
    }
}

// The two halves of a pair are the two messages of one attack: the detector
// sees the same block of it, built on the same vector, in each.
TEST_P(Sha1Path, SeesOneVectorInBothHalvesOfAPair) {
    for (const CollisionFile& f : COLLISION_FILES) {
        SCOPED_TRACE(f.name);
        const Outcome a = hash(collisionFile(f.name)), b = hash(collisionFile(f.partner));
        ASSERT_TRUE(a.attacked && b.attacked);
        EXPECT_EQ(a.attack.offset, b.attack.offset);
        EXPECT_EQ(a.attack.vector, b.attack.vector);
    }
}

// One bit flipped in every block of each collision file, at two places in
// the block: the verdict is sha1cdsum's, and so is the digest wherever
// sha1cdsum sees no attack.  A flip after the colliding block leaves the
// attack where it was; any other breaks it.
TEST_P(Sha1Path, AgreesWithSha1cdsumOnEveryCollisionFileWithABitFlipped) {
    ScratchDir dir;
    for (const CollisionFile& f : COLLISION_FILES) {
        const Bytes original = collisionFile(f.name);
        const long long block = collidingBlockOffset(original, collisionFile(f.partner));
        ASSERT_GE(block, 0) << f.name;
        for (size_t at = 0; at < original.size(); at += tessel::SHA1_BLOCK_BYTES) {
            for (size_t within : {size_t(0), size_t(37)}) {
                const size_t byte = at + within;
                SCOPED_TRACE(testing::Message() << f.name << ", bit 4 of byte " << byte << " flipped");
                Bytes data = original;
                data[byte] ^= 0x10;
                const Sha1cdVerdict oracle = sha1cdsum(dir, data);
                const Outcome out = hash(data, ENGINE_SPLITS[2]);
                EXPECT_EQ(hex(opensslSha1(data)), hex(out.digest));
                EXPECT_EQ(oracle.collision, out.attacked);
                if (!oracle.collision) {
                    EXPECT_EQ(oracle.digest, hex(out.digest));
                }
                if (out.attacked) {
                    EXPECT_EQ(uint64_t(block), out.attack.offset);
                }
                EXPECT_EQ(byte >= size_t(block) + tessel::SHA1_BLOCK_BYTES, out.attacked);
            }
        }
    }
}

// Bytes after an attack do not move it or hide it, in whatever pieces they
// come, and the digest stays SHA-1 of everything.
TEST_P(Sha1Path, ReportsTheFirstAttackBlockWhateverFollowsIt) {
    for (const CollisionFile& f : COLLISION_FILES) {
        Bytes data = collisionFile(f.name);
        const long long block = collidingBlockOffset(data, collisionFile(f.partner));
        const Bytes tail = randomBytes(3 * STREAM_CHUNK_SIZE + 11, 17);
        data.insert(data.end(), tail.begin(), tail.end());
        for (const Split& split : ENGINE_SPLITS) {
            SCOPED_TRACE(testing::Message() << f.name << " and " << tail.size() << " random bytes, " << split.name);
            const Outcome out = GetParam().hash(GetParam().path, data.data(), data.size(), split);
            EXPECT_EQ(hex(opensslSha1(data)), hex(out.digest));
            ASSERT_TRUE(out.attacked);
            EXPECT_EQ(uint64_t(block), out.attack.offset);
        }
    }
}

// ---- inputs without an attack ----

// Every length up to sixteen blocks, in every piece size: OpenSSL's digest and
// no attack.  One report says enough.
TEST_P(Sha1Path, GivesOpensslsDigestForEveryLengthUpTo1024InEveryPieceSize) {
    const Bytes data = randomBytes(1024, 23);
    for (const Split& split : ENGINE_SPLITS) {
        for (size_t length = 0; length <= 1024; ++length) {
            const Outcome out = GetParam().hash(GetParam().path, data.data(), length, split);
            const Digest want = opensslSha1(data.data(), length);
            if (out.digest != want || out.attacked) {
                ADD_FAILURE() << split.name << ", length " << length << ": " << hex(out.digest)
                              << (out.attacked ? " (attack reported)" : "") << " instead of " << hex(want);
                return;
            }
        }
    }
}

// Sizes at and across the engines' buffer boundaries and a few MiB, each at
// an odd start address, in every piece size; and inputs of one byte value,
// which random data cannot stand in for.
TEST_P(Sha1Path, GivesOpensslsDigestForLargeInputsInEveryPieceSize) {
    const size_t chunk = STREAM_CHUNK_SIZE, buffer = 512 * 1024;
    std::vector<size_t> lengths = {chunk - 1, chunk, chunk + 1, buffer - 65, buffer, buffer + 63};
    if (!quickMode()) lengths.push_back((size_t(3) << 20) + 17);
    const Bytes data = randomBytes(lengths.back() + 3, 29);
    for (size_t length : lengths) {
        const unsigned char* start = data.data() + 3;
        const Digest want = opensslSha1(start, length);
        for (const Split& split : ENGINE_SPLITS) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", " << split.name);
            const Outcome out = GetParam().hash(GetParam().path, start, length, split);
            EXPECT_EQ(hex(want), hex(out.digest));
            EXPECT_FALSE(out.attacked);
        }
    }
    for (unsigned char fill : {0x00, 0xFF, 0x80}) {
        SCOPED_TRACE(testing::Message() << "all bytes " << int(fill));
        const Bytes same(buffer + 7, fill);
        const Outcome out = hash(same, ENGINE_SPLITS[5]);
        EXPECT_EQ(hex(opensslSha1(same)), hex(out.digest));
        EXPECT_FALSE(out.attacked);
    }
}

// Pieces of random sizes, empty ones among them.
TEST_P(Sha1Path, GivesOpensslsDigestInRandomPieces) {
    const Bytes data = randomBytes((size_t(1) << 20) + 77, 31);
    std::mt19937 gen(5);
    for (size_t maxPiece : {size_t(20), size_t(300), size_t(1) << 16}) {
        Split split{"random", {}};
        for (int i = 0; i < 64; ++i) split.pattern.push_back(std::uniform_int_distribution<size_t>(0, maxPiece)(gen));
        split.pattern.push_back(1);  // never only empty pieces
        SCOPED_TRACE(testing::Message() << "pieces of 0 to " << maxPiece << " bytes");
        const Outcome out = hash(data, split);
        EXPECT_EQ(hex(opensslSha1(data)), hex(out.digest));
        EXPECT_FALSE(out.attacked);
    }
}

// ---- the running object ----

// A copy taken part way carries on on its own: both give the SHA-1 of what
// each was fed, and a copy of an attacked object keeps the attack.
TEST(DetectingSha1, ACopyCarriesOnOnItsOwn) {
    const Bytes data = randomBytes(5000, 37);
    tessel::DetectingSha1 sha;
    sha.update(data.data(), 1000);
    tessel::DetectingSha1 copy = sha;
    sha.update(data.data() + 1000, 4000);
    copy.update(data.data() + 1000, 99);
    unsigned char a[tessel::SHA1_DIGEST_BYTES], b[tessel::SHA1_DIGEST_BYTES];
    sha.finish(a);
    copy.finish(b);
    EXPECT_EQ(0, std::memcmp(opensslSha1(data).data(), a, sizeof a));
    EXPECT_EQ(0, std::memcmp(opensslSha1(data.data(), 1099).data(), b, sizeof b));

    const Bytes attack = collisionFile("sha-mbles-1.bin");
    tessel::DetectingSha1 attacked;
    attacked.update(attack.data(), attack.size());
    ASSERT_TRUE(attacked.attacked());
    tessel::DetectingSha1 attackedCopy = attacked;
    EXPECT_TRUE(attackedCopy.attacked());
    EXPECT_EQ(attacked.attack().offset, attackedCopy.attack().offset);
    EXPECT_EQ(attacked.attack().vector, attackedCopy.attack().vector);
}

TEST(DetectingSha1, ReportsNoAttackBeforeAnyInput) {
    tessel::DetectingSha1 sha;
    EXPECT_FALSE(sha.attacked());
    EXPECT_EQ(-1, sha.attack().vector);
    EXPECT_EQ(0u, sha.length());
    sha.update(nullptr, 0);
    unsigned char digest[tessel::SHA1_DIGEST_BYTES];
    sha.finish(digest);
    EXPECT_EQ(0, std::memcmp(opensslSha1(nullptr, 0).data(), digest, sizeof digest));
}
