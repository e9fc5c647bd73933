// The SHA-1 collision attack through the format's own primitives.  They
// digest whatever memory or file range they are given, so a public collision
// pair reaches them whole: a signature that `openssl dgst -sha1 -sign` made
// over one file of a pair verifies the other under OpenSSL, and every
// verifier of the library must refuse it, and every signer refuse both
// files, at every chunk size the streaming primitives take.  Bytes one block
// away from the attack still sign and verify as OpenSSL does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "support/streaming.h"
#include "tessel.h"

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
    // identical prefix (2017), cut just past its two colliding blocks
    {"shattered-1.prefix", "shattered-2.prefix", 256, "II(52,0)"},
    // chosen prefix (2020)
    {"sha-mbles-1.bin", "sha-mbles-2.bin", 576, "II(52,0)"},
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
