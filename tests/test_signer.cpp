// Signing through a signer whose key the library never sees: the containers
// equal those signed from the key file, in both engines and both layouts;
// a signer that fails, or answers with nothing or too much, leaves nothing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/streaming.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

// Hands each call on to the OpenSSL signer of the test support, counting
// what it was given.
struct CountingSigner {
    OpensslSigner inner;
    // One entry per call, so the size of the vector counts the calls and the values give the
    // digest lengths.
    std::vector<uint32_t> digestLengths;

    explicit CountingSigner(const std::string& keyFile) : inner(keyFile) {}

    static int sign(void* context, const unsigned char* digest, uint32_t length, unsigned char* sig,
                    uint32_t capacity) {
        auto* self = static_cast<CountingSigner*>(context);
        self->digestLengths.push_back(length);
        Signer next = self->inner.signer();
        return next.sign(next.context, digest, length, sig, capacity);
    }

    // The Signer points at this object, which must stay alive and in place while it is used.
    Signer signer() { return Signer{&CountingSigner::sign, this}; }
};


// dir must stay declared before image: members are initialized in declaration order, and the
// initializer of image calls dir.file.
struct Scene {
    ScratchDir dir;
    std::string image = dir.file("image");
    Scene() { writeFile(image, randomBytes(3 * STREAM_CHUNK_SIZE + 11, 9)); }

    // Pairs the plain layout with type 1 and the certificate layout with the dev type. signBy must
    // keep the same pairing, or the containers compared below would be of different types.
    int signWithKey(Engine e, Layout l, const std::string& out) {
        return testing_support::signWith(e, l, image, out, fixture("dev.key"), fixture("dev.pem"),
                                         l == Layout::Plain ? SIGN_TYPE_1 : SIGN_TYPE_DEV);
    }

    int signBy(const Signer& signer, Engine e, Layout l, const std::string& out) {
        DigitalSign engine;
        const std::string cert = fixture("dev.pem");
        if (e == Engine::Memory)
            return l == Layout::Plain ? engine.sign(image, out, signer, SIGN_TYPE_1)
                                      : engine.sign(image, out, signer, cert, SIGN_TYPE_DEV);
        return l == Layout::Plain ? engine.signFromBuffer(image, out, signer, SIGN_TYPE_1)
                                  : engine.signFromBuffer(image, out, signer, cert, SIGN_TYPE_DEV);
    }
};



}  // namespace

TEST(Signer, ContainersEqualThoseSignedFromTheKeyFile) {
    Scene s;
    for (Engine e : ENGINES)
        for (Layout l : LAYOUTS) {
            SCOPED_TRACE(name(e, l));
            // Made anew for each combination, so digestLengths starts empty and the check below
            // counts the calls of a single signing.
            CountingSigner keySigner(fixture("dev.key"));
            ASSERT_TRUE(keySigner.inner.loaded());
            const std::string byKey = s.dir.file("by-key"), bySigner = s.dir.file("by-signer");
            ASSERT_EQ(RC_OK, s.signWithKey(e, l, byKey));
            // Started after the signing from the key file, so the lines compared below are those
            // of the signer's run.
            LogCapture log;
            ASSERT_EQ(RC_OK, s.signBy(keySigner.signer(), e, l, bySigner));
            EXPECT_EQ(Lines(e == Engine::Stream ? Lines{AVAILABLE} : Lines{}), log.lines());
            // The braces make a vector with the single element 20, so this checks the number of
            // calls as well as the length.
            EXPECT_EQ(std::vector<uint32_t>{20}, keySigner.digestLengths) << "called once, with a SHA-1 digest";
            // This relies on a signature that comes out the same each time for one key and digest;
            // a randomized scheme could not pass.
            EXPECT_EQ(readFile(byKey), readFile(bySigner));
            // And the signed package verifies, in the engine that made it.
            DigitalSign engine;
            const std::string out = s.dir.file("out"), certOut = s.dir.file("cert-out");
            EXPECT_EQ(RC_OK, l == Layout::Plain ? engine.verify(bySigner, fixture("dev.pub"), out)
                                                : engine.verify(bySigner, fixture("ca.pem"), out, certOut));
        }
    // The four combinations reuse the same names, so five entries at the end mean that no
    // temporary file stayed behind.
    EXPECT_EQ((std::vector<std::string>{"by-key", "by-signer", "cert-out", "image", "out"}), s.dir.entries());
}

namespace {

int failing(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t) { return -1; }
int silent(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t) { return 0; }
// Claims one byte more than the area holds, 513 for a capacity of 512, without writing any, so the
// returned length has to be refused on its own.
int oversized(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t capacity) {
    return static_cast<int>(capacity) + 1;
}
// The exception has to become RC_SIGN_FAILED within the call; if it escaped signBy, the test would
// fail.
int throwing(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t) {
    throw std::runtime_error("the token went away");
}

}  // namespace

TEST(Signer, AFailingSignerLeavesNoOutput) {
    const struct {
        const char* what;
        Signer signer;
    } cases[] = {
        {"fails", {failing, nullptr}},
        {"returns nothing", {silent, nullptr}},
        {"returns more than the area holds", {oversized, nullptr}},
        {"throws", {throwing, nullptr}},
        {"has no function", {nullptr, nullptr}},
    };
    Scene s;
    const std::string out = s.dir.file("out");
    // An earlier output is put in place so that the test can tell a failure that keeps it from one
    // that truncates, replaces or removes it.
    writeFile(out, std::string("previous"));
    for (const auto& c : cases)
        for (Engine e : ENGINES)
            for (Layout l : LAYOUTS) {
                SCOPED_TRACE(std::string(c.what) + ", " + name(e, l));
                LogCapture log;
                EXPECT_EQ(RC_SIGN_FAILED, s.signBy(c.signer, e, l, out));
                // The order matters: the line from signImg comes first, then that of the signing
                // method which gives up because of it. The stream engine logs AVAILABLE before
                // both.
                Lines want{std::string("tessel, ") + primitiveClass(e) + "::signImg, error external signer\n",
                           std::string("tessel, ") + signMethod(e) + ", Image signing failed.\n"};
                if (e == Engine::Stream) want.insert(want.begin(), AVAILABLE);
                EXPECT_EQ(want, log.lines());
                EXPECT_EQ(Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}), readFile(out)) << "left untouched";
                EXPECT_EQ((std::vector<std::string>{"image", "out"}), s.dir.entries());
            }
}
