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

class DetectorPath : public testing::TestWithParam<Path> {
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

INSTANTIATE_TEST_SUITE_P(AllPaths, DetectorPath, testing::ValuesIn(paths()), pathName);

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

// ---- the collision pairs ----

// Both halves of each pair: the verdict is sha1cdsum's, the digest is still
// standard SHA-1, and the offset is that of the block where the pair's
// chaining values meet; sha1cdsum agrees that a prefix ending with that block
// is an attack and one ending a block earlier is not.
TEST_P(DetectorPath, FindsTheAttackInEveryCollisionFileAtItsCollidingBlock) {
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
TEST_P(DetectorPath, SeesOneVectorInBothHalvesOfAPair) {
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
TEST_P(DetectorPath, AgreesWithSha1cdsumOnEveryCollisionFileWithABitFlipped) {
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
TEST_P(DetectorPath, ReportsTheFirstAttackBlockWhateverFollowsIt) {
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
TEST_P(DetectorPath, GivesOpensslsDigestForEveryLengthUpTo1024InEveryPieceSize) {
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
TEST_P(DetectorPath, GivesOpensslsDigestForLargeInputsInEveryPieceSize) {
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
TEST_P(DetectorPath, GivesOpensslsDigestInRandomPieces) {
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
