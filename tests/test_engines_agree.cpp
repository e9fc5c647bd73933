// Every container either engine writes verifies in both engines, in both
// layouts, whatever the image's size relative to the streaming chunk; the
// direct engine writes the same bytes, by the key file and by a Signer.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {

struct Files {
    std::string image, package, imageOut, certOut;
};

// The certificate layout carries the developer type: its certificate is
// chained to the CA before its key checks the signature.
int sign(Engine e, Layout layout, const Files& f) {
    return layout == Layout::Plain ? signWith(e, layout, f.image, f.package, fixture("rsa2048.key"), "", SIGN_TYPE_1)
                                   : signWith(e, layout, f.image, f.package, fixture("dev.key"), fixture("dev.pem"),
                                              SIGN_TYPE_DEV);
}

int verify(Engine e, Layout layout, const Files& f) {
    return verifyWith(e, layout, f.package, fixture(layout == Layout::Plain ? "rsa2048.pub" : "ca.pem"), f.imageOut,
                      f.certOut);
}

// The container OpenSSL and zlib make of the same inputs.
Bytes oracle(Layout layout, const Bytes& image, const Bytes& cert) {
    return layout == Layout::Plain ? plainLayoutContainer(SIGN_TYPE_1, image, fixture("rsa2048.key"))
                                   : certLayoutContainer(SIGN_TYPE_DEV, cert, image, fixture("dev.key"));
}

std::vector<std::string> availableLine(Engine e) {
    return e == Engine::Stream ? std::vector<std::string>{AVAILABLE} : std::vector<std::string>{};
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
        for (Layout layout : LAYOUTS) {
            Bytes first;
            for (Engine signer : ENGINES) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + name(layout) + ", signed " + name(signer));
                Files f{dir.file("image"), dir.file("package"), dir.file("image.out"), dir.file("cert.out")};
                LogCapture log;
                ASSERT_EQ(RC_OK, sign(signer, layout, f));
                EXPECT_EQ(availableLine(signer), log.lines());
                Bytes package = readFile(f.package);
                size_t overhead = layout == Layout::Plain ? 24 + 256 : 28 + cert.size() + 256;
                EXPECT_EQ(size + overhead, package.size());
                if (first.empty()) {
                    first = package;
                    EXPECT_TRUE(oracle(layout, image, cert) == package) << "differs from OpenSSL's and zlib's";
                }
                EXPECT_EQ(first, package);  // the signature is deterministic

                for (Engine verifier : ENGINES) {
                    SCOPED_TRACE(std::string("verified ") + name(verifier));
                    ::unlink(f.imageOut.c_str());
                    ::unlink(f.certOut.c_str());
                    log.clear();
                    EXPECT_EQ(RC_OK, verify(verifier, layout, f));
                    EXPECT_EQ(availableLine(verifier), log.lines());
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

// A large package is checksummed and digested piece by piece as it is read:
// damage near the end is still found, at the step that finds it in a small
// package.
TEST(EnginesAgree, DamageNearTheEndOfALargePackageIsFoundInBoth) {
    const Bytes image = randomBytes(3 * 1024 * 1024 + 5, 77);
    const Bytes cert = readFile(fixture("dev.pem"));
    struct Damage {
        const char* what;
        size_t fromEnd;  // counted back from the last byte
        bool crcFixed;
        int rc;
    };
    const Damage damages[] = {
        {"last image byte", 256 + 4 + 1, false, RC_BAD_CHECKSUM},
        {"last image byte, CRC made good", 256 + 4 + 1, true, RC_SIGNATURE_INVALID},
        {"last signature byte", 1, false, RC_BAD_CHECKSUM},
        {"last signature byte, CRC made good", 1, true, RC_SIGNATURE_INVALID},
        {"none", 0, false, RC_OK},
    };
    for (Layout layout : LAYOUTS) {
        const Bytes genuine = oracle(layout, image, cert);
        for (const Damage& d : damages) {
            ScratchDir dir;
            Files f{dir.file("image"), dir.file("package"), dir.file("image.out"), dir.file("cert.out")};
            Bytes package = genuine;
            if (d.fromEnd > 0) package[package.size() - d.fromEnd] ^= 0x40;
            if (d.crcFixed) fixCrc(package);
            writeFile(f.package, package);
            for (Engine verifier : ENGINES) {
                SCOPED_TRACE(std::string(d.what) + ", " + name(layout) + ", verified " + name(verifier));
                EXPECT_EQ(d.rc, verify(verifier, layout, f));
            }
        }
    }
}

// The direct engine's column: for every image size, layout and type, by the
// key file and by a Signer, the container is byte for byte the in-memory
// engine's (itself held against OpenSSL and zlib above), it logs nothing, and
// only the output is left in the directory.
TEST(EnginesAgree, TheDirectEngineWritesTheSameContainers) {
    const size_t chunk = STREAM_CHUNK_SIZE;
    const size_t sizes[] = {0, 1, chunk - 1, chunk, chunk + 1, 3 * chunk + 7, 5 * 1024 * 1024 + 3};
    const SignType types[] = {SIGN_TYPE_DEV, SIGN_TYPE_1, SIGN_TYPE_2, static_cast<SignType>(7)};
    OpensslSigner devSigner(fixture("dev.key"));
    ASSERT_TRUE(devSigner.loaded());
    const Signer signer = devSigner.signer();
    for (size_t size : sizes) {
        if (size > 4 * chunk && quickMode()) continue;
        ScratchDir dir;
        writeFile(dir.file("image"), randomBytes(size, static_cast<uint32_t>(size) + 1));
        const std::string image = dir.file("image"), memoryOut = dir.file("memory.pkg"), out = dir.file("direct.pkg");
        for (Layout layout : LAYOUTS) {
            for (SignType type : types) {
                for (const Signer* by : {static_cast<const Signer*>(nullptr), &signer}) {
                    SCOPED_TRACE(std::to_string(size) + " bytes, " + name(layout) + ", type " + std::to_string(type) +
                                 (by != nullptr ? ", a Signer" : ", the key file"));
                    ::unlink(out.c_str());
                    DigitalSign memory;
                    const std::string key = fixture("dev.key"), cert = fixture("dev.pem");
                    const int rc = by != nullptr ? (layout == Layout::Plain ? memory.sign(image, memoryOut, *by, type)
                                                                            : memory.sign(image, memoryOut, *by, cert, type))
                                                 : signWith(Engine::Memory, layout, image, memoryOut, key, cert, type);
                    ASSERT_EQ(RC_OK, rc);
                    LogCapture log;
                    ASSERT_EQ(RC_OK, signDirectly(layout, image, out, key, cert, type, by));
                    EXPECT_EQ(std::vector<std::string>{}, log.lines());
                    EXPECT_TRUE(readFile(memoryOut) == readFile(out)) << "differs from the in-memory engine's";
                    EXPECT_EQ((std::vector<std::string>{"direct.pkg", "image", "memory.pkg"}), dir.entries());
                }
            }
        }
    }
}

// The output the direct engine replaces keeps its permission bits, and an
// output whose name is as long as a name can be is staged under a private
// name that still fits beside it.
TEST(EnginesAgree, TheDirectEngineKeepsTheOutputsBitsAndTakesTheLongestName) {
    ScratchDir dir;
    writeFile(dir.file("image"), randomBytes(1000, 4));
    const std::string key = fixture("rsa2048.key");
    DigitalSign memory;
    ASSERT_EQ(RC_OK, memory.sign(dir.file("image"), dir.file("memory.pkg"), key, SIGN_TYPE_1));
    for (const std::string& leaf : {std::string("out.pkg"), std::string(255, 'n')}) {
        SCOPED_TRACE(std::to_string(leaf.size()) + "-byte name");
        const std::string out = dir.file(leaf);
        writeFile(out, std::string("old"));
        ASSERT_EQ(0, ::chmod(out.c_str(), 0604));
        ASSERT_EQ(RC_OK, signDirectly(Layout::Plain, dir.file("image"), out, key, "", SIGN_TYPE_1));
        EXPECT_TRUE(readFile(dir.file("memory.pkg")) == readFile(out));
        struct stat st;
        ASSERT_EQ(0, ::stat(out.c_str(), &st));
        EXPECT_EQ(0604u, st.st_mode & 07777);
        EXPECT_EQ(std::vector<std::string>{}, stagedBeside(out));
        ::unlink(out.c_str());
    }
}
