// Every container either engine writes verifies in both engines, in both
// layouts, whatever the image's size relative to the streaming chunk.
#include <gtest/gtest.h>

#include <functional>

#include "stream_support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "tessel.h"

using namespace testing_support;
using stream_support::AVAILABLE;
using stream_support::tmpNameFor;

namespace {

enum class Layout { Plain, Cert };

struct Engine {
    const char* name;
    bool streaming;
};
const Engine ENGINES[] = {{"in-memory", false}, {"streaming", true}};

struct Files {
    std::string image, package, imageOut, certOut;
};

int sign(const Engine& e, Layout layout, const Files& f) {
    DigitalSign engine;
    const std::string key = fixture(layout == Layout::Plain ? "rsa2048.key" : "dev.key");
    const std::string cert = fixture("dev.pem");
    if (layout == Layout::Plain) {
        return e.streaming ? engine.signFromBuffer(f.image, f.package, key, SIGN_TYPE_1)
                           : engine.sign(f.image, f.package, key, SIGN_TYPE_1);
    }
    return e.streaming ? engine.signFromBuffer(f.image, f.package, key, cert, SIGN_TYPE_DEV)
                       : engine.sign(f.image, f.package, key, cert, SIGN_TYPE_DEV);
}

// The certificate layout carries the developer type: its certificate is
// chained to the CA before its key checks the signature.
int verify(const Engine& e, Layout layout, const Files& f) {
    DigitalSign engine;
    if (layout == Layout::Plain) {
        const std::string key = fixture("rsa2048.pub");
        return e.streaming ? engine.verifyFromBuffer(f.package, key, f.imageOut)
                           : engine.verify(f.package, key, f.imageOut);
    }
    const std::string ca = fixture("ca.pem");
    return e.streaming ? engine.verifyFromBuffer(f.package, ca, f.imageOut, f.certOut)
                       : engine.verify(f.package, ca, f.imageOut, f.certOut);
}

}  // namespace

TEST(EnginesAgree, EveryContainerEitherEngineWritesVerifiesInBoth) {
    const size_t chunk = STREAM_CHUNK_SIZE;
    const size_t sizes[] = {0, 1, chunk - 1, chunk, chunk + 1, 3 * chunk + 7, 5 * 1024 * 1024 + 3};
    const Bytes cert = readFile(fixture("dev.pem"));
    for (size_t size : sizes) {
        if (size > 4 * chunk && quickMode()) continue;  // the emulated runs skip the large image
        ScratchDir dir;
        Bytes image = randomBytes(size, static_cast<uint32_t>(size));
        writeFile(dir.file("image"), image);
        for (Layout layout : {Layout::Plain, Layout::Cert}) {
            Bytes first;
            for (const Engine& signer : ENGINES) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " +
                             (layout == Layout::Plain ? "plain layout" : "certificate layout") + ", signed " +
                             signer.name);
                Files f{dir.file("image"), dir.file("package"), dir.file("image.out"), dir.file("cert.out")};
                LogCapture log;
                ASSERT_EQ(RC_OK, sign(signer, layout, f));
                EXPECT_EQ(signer.streaming ? std::vector<std::string>{AVAILABLE} : std::vector<std::string>{},
                          log.lines());
                Bytes package = readFile(f.package);
                size_t overhead = layout == Layout::Plain ? 24 + 256 : 28 + cert.size() + 256;
                EXPECT_EQ(size + overhead, package.size());
                if (first.empty()) first = package;
                EXPECT_EQ(first, package);  // the signature is deterministic

                for (const Engine& verifier : ENGINES) {
                    SCOPED_TRACE(std::string("verified ") + verifier.name);
                    ::unlink(f.imageOut.c_str());
                    ::unlink(f.certOut.c_str());
                    log.clear();
                    EXPECT_EQ(RC_OK, verify(verifier, layout, f));
                    EXPECT_EQ(verifier.streaming ? std::vector<std::string>{AVAILABLE} : std::vector<std::string>{},
                              log.lines());
                    EXPECT_TRUE(readFile(f.imageOut) == image) << "the extracted image differs";
                    if (layout == Layout::Cert) {
                        EXPECT_EQ(cert, readFile(f.certOut));
                    }
                    EXPECT_FALSE(exists(tmpNameFor(f.package)));
                }
                std::vector<std::string> expected{"cert.out", "image", "image.out", "package"};
                if (layout == Layout::Plain) expected.erase(expected.begin());
                EXPECT_EQ(expected, dir.entries());
            }
            ::unlink(dir.file("cert.out").c_str());
        }
    }
}
