// The SHA-1 collision attack through the format's own primitives.  They
// digest whatever memory or file range they are given, so a public collision
// pair reaches them whole: a signature that `openssl dgst -sha1 -sign` made
// over one file of a pair verifies the other under OpenSSL, and every
// verifier of the library must refuse it, and every signer refuse both
// files, at every chunk size the streaming primitives take.  Bytes one block
// away from the attack still sign and verify as OpenSSL does.  The exported
// forms of the detector answer as sha1cdsum and OpenSSL do.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "support/streaming.h"
#include "tessel.h"
#include "tessel_c.h"

using namespace testing_support;

namespace {

// A public collision pair: the two files share one SHA-1, and the detector
// names the block where their computations meet.
struct CollisionPair {
    const char* first;
    const char* second;
    uint64_t attackOffset;
    const char* vector;
};

const CollisionPair PAIRS[] = {
    // identical prefix (2017), cut one block past its two colliding blocks
    {"collisions/shattered-1-head.pdf", "collisions/shattered-2-head.pdf", 256, "II(52,0)"},
    // chosen prefix (2020)
    {"collisions/sha-mbles-1.bin", "collisions/sha-mbles-2.bin", 576, "II(52,0)"},
};

// The chunk sizes a Buffer takes: its least, around one SHA-1 block, and the
// streaming engine's own.
const uint32_t CHUNKS[] = {16, 63, 64, 65, 4096, STREAM_CHUNK_SIZE};

const std::string KEY = fixture("dev.key");
const std::string PUBLIC_KEY = fixture("dev.pub");
const std::string CERTIFICATE = fixture("dev.pem");  // holds dev.key's public half

std::string attackLine(const std::string& primitive, const CollisionPair& pair) {
    return fmt("tessel, %s, error SHA-1 collision attack block at offset %llu (vector %s)\n", primitive.c_str(),
               static_cast<unsigned long long>(pair.attackOffset), pair.vector);
}

char* chars(Bytes& b) { return reinterpret_cast<char*>(b.data()); }
int length(const Bytes& b) { return static_cast<int>(b.size()); }

// A Buffer holding `content` at offset 0, read through a chunk of `chunk` bytes.
struct StagedBytes {
    ScratchDir dir;
    Buffer buffer;
    StagedBytes(const Bytes& content, uint32_t chunk) : buffer(dir.file("range.tmp"), chunk) {
        EXPECT_TRUE(buffer.isAvailable());
        EXPECT_EQ(RC_OK, buffer.wirteStreamToBuf(content.data(), 0, static_cast<uint32_t>(content.size())));
    }
};

TEST(Sha1Collision, TheFixturesArePairsWithOneSha1ThatOpensslVerifiesAcross) {
    ScratchDir dir;
    for (const CollisionPair& pair : PAIRS) {
        SCOPED_TRACE(pair.first);
        const Bytes first = readFile(fixture(pair.first)), second = readFile(fixture(pair.second));
        ASSERT_NE(first, second);
        ASSERT_EQ(first.size(), second.size());
        // The detector's block is one where the two files differ.
        ASSERT_EQ(pair.attackOffset % 64, 0u);
        ASSERT_LE(pair.attackOffset + 64, first.size());
        EXPECT_FALSE(std::equal(first.begin() + long(pair.attackOffset), first.begin() + long(pair.attackOffset + 64),
                                second.begin() + long(pair.attackOffset)));
        // The forgery works wherever SHA-1 has no detection.
        const Bytes sig = toolSignSha1(dir, KEY, first);
        ASSERT_FALSE(sig.empty());
        EXPECT_TRUE(toolVerifiesSha1(dir, PUBLIC_KEY, second, sig));
        EXPECT_TRUE(opensslVerifySha1(CERTIFICATE, second, sig));
    }
}

TEST(Sha1Collision, InMemoryPrimitivesRefuseTheForgeryAndSignNeitherFile) {
    ScratchDir dir;
    DigitalSign engine;
    for (const CollisionPair& pair : PAIRS) {
        SCOPED_TRACE(pair.first);
        Bytes first = readFile(fixture(pair.first)), second = readFile(fixture(pair.second));
        Bytes sig = toolSignSha1(dir, KEY, first);
        for (Bytes* file : {&first, &second}) {
            LogCapture log;
            EXPECT_EQ(-1, engine.verifyImg(chars(*file), length(*file), chars(sig), length(sig), PUBLIC_KEY.c_str()));
            EXPECT_EQ(0, engine.verifyImgFromCert(chars(*file), length(*file), chars(sig), length(sig),
                                                  CERTIFICATE.c_str()));
            unsigned char made[SIGNATURE_MAX];
            EXPECT_EQ(-1, engine.signImg(file->data(), length(*file), made, KEY.c_str()));
            EXPECT_EQ(log.lines(), (std::vector<std::string>{attackLine("DigitalSign::verifyImg", pair),
                                                              attackLine("DigitalSign::verifyImgFromCert", pair),
                                                              attackLine("DigitalSign::signImg", pair)}));
        }
    }
}

TEST(Sha1Collision, StreamingPrimitivesRefuseTheForgeryAndSignNeitherFileAtEveryChunkSize) {
    ScratchDir dir;
    for (const CollisionPair& pair : PAIRS) {
        const Bytes first = readFile(fixture(pair.first)), second = readFile(fixture(pair.second));
        const Bytes sig = toolSignSha1(dir, KEY, first);
        for (uint32_t chunk : CHUNKS) {
            for (const Bytes* file : {&first, &second}) {
                SCOPED_TRACE(std::string(pair.first) + ", chunk " + std::to_string(chunk));
                StagedBytes staged(*file, chunk);
                LogCapture log;
                Buffer& b = staged.buffer;
                EXPECT_EQ(-1, b.verifyImg(0, length(*file), sig.data(), length(sig), PUBLIC_KEY.c_str()));
                EXPECT_EQ(0, b.verifyImgFromCert(0, length(*file), sig.data(), length(sig), CERTIFICATE.c_str()));
                unsigned char made[SIGNATURE_MAX];
                EXPECT_EQ(-1, b.signImg(0, length(*file), made, KEY.c_str()));
                EXPECT_EQ(log.lines(), (std::vector<std::string>{attackLine("Buffer::verifyImg", pair),
                                                                  attackLine("Buffer::verifyImgFromCert", pair),
                                                                  attackLine("Buffer::signImg", pair)}));
            }
        }
    }
}

// One byte in front moves every block off the chaining value its attack was
// made for: no detection, and signatures as OpenSSL makes and checks them.
TEST(Sha1Collision, BytesBesideAnAttackSignAndVerifyAsOpensslDoes) {
    ScratchDir dir;
    DigitalSign engine;
    std::vector<Bytes> inputs;
    for (const CollisionPair& pair : PAIRS) {
        Bytes shifted = readFile(fixture(pair.first));
        shifted.insert(shifted.begin(), 0x25);
        inputs.push_back(shifted);
    }
    inputs.push_back(randomBytes(100000, 26));
    for (Bytes& input : inputs) {
        SCOPED_TRACE(input.size());
        const Bytes expected = toolSignSha1(dir, KEY, input);
        ASSERT_FALSE(expected.empty());
        LogCapture log;
        Bytes sig(SIGNATURE_MAX);
        const int made = engine.signImg(input.data(), length(input), sig.data(), KEY.c_str());
        ASSERT_GT(made, 0);
        sig.resize(static_cast<size_t>(made));
        EXPECT_EQ(sig, expected);
        EXPECT_EQ(0, engine.verifyImg(chars(input), length(input), chars(sig), length(sig), PUBLIC_KEY.c_str()));
        EXPECT_EQ(1, engine.verifyImgFromCert(chars(input), length(input), chars(sig), length(sig),
                                              CERTIFICATE.c_str()));
        for (uint32_t chunk : CHUNKS) {
            StagedBytes staged(input, chunk);
            Buffer& b = staged.buffer;
            Bytes streamed(SIGNATURE_MAX);
            const int n = b.signImg(0, length(input), streamed.data(), KEY.c_str());
            ASSERT_GT(n, 0);
            streamed.resize(static_cast<size_t>(n));
            EXPECT_EQ(streamed, expected);
            EXPECT_EQ(0, b.verifyImg(0, length(input), expected.data(), length(expected), PUBLIC_KEY.c_str()));
            EXPECT_EQ(1, b.verifyImgFromCert(0, length(input), expected.data(), length(expected), CERTIFICATE.c_str()));
        }
        EXPECT_TRUE(toolVerifiesSha1(dir, PUBLIC_KEY, input, sig));
        const std::vector<std::string> available(std::size(CHUNKS), AVAILABLE);
        EXPECT_EQ(log.lines(), available);
    }
}

}  // namespace

namespace {

// The detector's verdict and digest as sha1cdsum, an independent
// implementation, gives them: "*coll*" marks an attack, and for an attack it
// prints another digest than SHA-1's, so OpenSSL gives that one.
struct Oracle {
    bool attacked;
    Bytes digest;
};

Oracle oracleOf(const ScratchDir& dir, const Bytes& input) {
    const std::string path = dir.file("oracle.in");
    writeFile(path, input);
    bool ok = false;
    const std::string out = commandOutput("sha1cdsum " + shellQuote(path), ok);
    EXPECT_TRUE(ok) << out;
    Bytes digest(20);
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr));
    return Oracle{out.find("*coll*") != std::string::npos, digest};
}

// The pair's files, each with a bit flipped inside and outside the
// detector's block, and bytes without any attack.
std::vector<Bytes> detectorInputs() {
    std::vector<Bytes> inputs;
    for (const CollisionPair& pair : PAIRS) {
        for (const char* name : {pair.first, pair.second}) {
            const Bytes file = readFile(fixture(name));
            inputs.push_back(file);
            Bytes inside = file, outside = file;
            inside[pair.attackOffset + 5] ^= 0x10;
            outside[file.size() - 1] ^= 0x01;
            inputs.push_back(inside);
            inputs.push_back(outside);
        }
    }
    inputs.push_back(Bytes());
    inputs.push_back(randomBytes(1000, 3));
    return inputs;
}

TEST(Sha1CollisionExports, OneShotFormsGiveSha1AndTheVerdictOfAnIndependentDetector) {
    ScratchDir dir;
    for (const Bytes& input : detectorInputs()) {
        SCOPED_TRACE(input.size());
        const Oracle oracle = oracleOf(dir, input);
        unsigned char digest[20];
        uint64_t offset = 99;
        EXPECT_EQ(oracle.attacked ? 1 : 0, tessel_sha1_detect(input.data(), input.size(), digest, &offset));
        EXPECT_EQ(Bytes(digest, digest + 20), oracle.digest);
        Sha1Collision found;
        unsigned char again[20];
        EXPECT_EQ(oracle.attacked, sha1DetectCollision(input.data(), input.size(), again, &found));
        EXPECT_EQ(Bytes(again, again + 20), oracle.digest);
        EXPECT_EQ(found.found, oracle.attacked);
        EXPECT_EQ(found.offset, offset);
        if (oracle.attacked) {
            EXPECT_EQ(offset % 64, 0u);
            EXPECT_EQ(found.vector, "II(52,0)");
        } else {
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(found.vector, "");
        }
    }
}

TEST(Sha1CollisionExports, StreamingFormAnswersAsTheOneShotInEveryPieceSize) {
    for (const Bytes& input : detectorInputs()) {
        unsigned char expected[20];
        uint64_t expectedOffset = 0;
        const int verdict = tessel_sha1_detect(input.data(), input.size(), expected, &expectedOffset);
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096)}) {
            SCOPED_TRACE(std::to_string(input.size()) + " bytes in pieces of " + std::to_string(piece));
            tessel_sha1* sha = tessel_sha1_init();
            ASSERT_NE(sha, nullptr);
            for (size_t at = 0; at < input.size(); at += piece)
                tessel_sha1_update(sha, input.data() + at, std::min(piece, input.size() - at));
            unsigned char digest[20];
            uint64_t offset = 7;
            EXPECT_EQ(verdict, tessel_sha1_final(sha, digest, &offset));
            EXPECT_EQ(Bytes(digest, digest + 20), Bytes(expected, expected + 20));
            EXPECT_EQ(offset, expectedOffset);
            EXPECT_STREQ(tessel_sha1_vector(sha), verdict == 1 ? "II(52,0)" : "");
            tessel_sha1_free(sha);
        }
    }
}

TEST(Sha1CollisionExports, MisuseIsLoggedAndRefused) {
    unsigned char digest[20];
    uint64_t offset = 0;
    LogCapture log;
    EXPECT_EQ(-1, tessel_sha1_detect(nullptr, 1, digest, &offset));
    EXPECT_EQ(-1, tessel_sha1_detect("x", 1, nullptr, &offset));
    EXPECT_EQ(0, tessel_sha1_detect(nullptr, 0, digest, nullptr));
    tessel_sha1_update(nullptr, "x", 1);
    EXPECT_EQ(-1, tessel_sha1_final(nullptr, digest, &offset));
    tessel_sha1* sha = tessel_sha1_init();
    ASSERT_NE(sha, nullptr);
    tessel_sha1_update(sha, nullptr, 1);
    EXPECT_EQ(0, tessel_sha1_final(sha, digest, nullptr));
    tessel_sha1_update(sha, "x", 1);
    EXPECT_EQ(-1, tessel_sha1_final(sha, digest, nullptr));
    tessel_sha1_free(sha);
    tessel_sha1_free(nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "tessel, tessel_sha1_detect, null argument.\n",
                               "tessel, tessel_sha1_detect, null argument.\n",
                               "tessel, tessel_sha1_update, null argument.\n",
                               "tessel, tessel_sha1_final, null argument.\n",
                               "tessel, tessel_sha1_update, null argument.\n",
                               "tessel, tessel_sha1_update, digest already finished.\n",
                               "tessel, tessel_sha1_final, digest already finished.\n",
                           }));
    // Nothing was fed after all: the digest of no bytes.
    EXPECT_EQ(Bytes(digest, digest + 20), oracleOf(ScratchDir(), Bytes()).digest);
}

}  // namespace
