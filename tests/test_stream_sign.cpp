// Streaming signing: the same bytes as every other signer, the writes its
// temporary file is refused, and the temporary name.  The failures both
// engines share are in test_engines_sign.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/engines.h"
#include "support/files.h"
#include "support/child.h"
#include "support/openssl_oracle.h"
#include "support/log_capture.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {


struct Args {
    std::string image, key, cert, output;
    SignType type = SIGN_TYPE_1;
};

int streamSign(Layout layout, const Args& a) {
    DigitalSign engine;
    return layout == Layout::Plain ? engine.signFromBuffer(a.image, a.output, a.key, a.type)
                                   : engine.signFromBuffer(a.image, a.output, a.key, a.cert, a.type);
}

// Replaces {image}, {key}, {cert} and {output} by the paths of the call.
std::vector<std::string> expand(std::vector<std::string> lines, const Args& a) {
    return substituted(std::move(lines),
                       {{"{image}", a.image}, {"{key}", a.key}, {"{cert}", a.cert}, {"{output}", a.output}});
}



// A scratch directory with an image, a key, a certificate, and an output that
// holds old content; failures must leave it exactly so.
struct Scene {
    ScratchDir dir;
    Args args;
    Scene() {
        writeFile(dir.file("image"), std::string("abc"));
        writeFile(dir.file("output"), std::string("old content"));
        args = Args{dir.file("image"), fixture("rsa2048.key"), fixture("dev.pem"), dir.file("output")};
    }
};

// Nothing new in the directory, no temporary name, the output as it was.
void expectUntouched(const Scene& s, const std::vector<std::string>& before, const std::string& output) {
    EXPECT_EQ(before, s.dir.entries());
    EXPECT_FALSE(exists(tmpNameFor(output)));
    struct stat st;
    if (::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}), readFile(output));
    }
}

std::string rcOf(const Report& r) { return r.empty() ? "" : r[0]; }
std::vector<std::string> linesOf(const Report& r) {
    return r.size() < 2 ? std::vector<std::string>{} : std::vector<std::string>(r.begin() + 2, r.end());
}

}  // namespace

// -------------------------------------------------------------- same bytes

TEST(StreamSign, WritesByteForByteWhatEveryOtherSignerWrites) {
    ScratchDir dir;
    std::string key = fixture("dev.key"), cert = fixture("dev.pem");
    const size_t sizes[] = {0, 3, 3 * STREAM_CHUNK_SIZE + 7};
    const SignType types[] = {SIGN_TYPE_DEV, SIGN_TYPE_1, static_cast<SignType>(7)};
    for (size_t size : sizes) {
        for (SignType type : types) {
            SCOPED_TRACE("image of " + std::to_string(size) + " bytes, type " + std::to_string(type));
            std::string image = dir.file("image");
            Bytes img = randomBytes(size, static_cast<uint32_t>(size + type));
            writeFile(image, img);
            DigitalSign engine;
            LogCapture log;

            ASSERT_EQ(RC_OK, engine.sign(image, dir.file("memory"), key, type));
            ASSERT_EQ(std::vector<std::string>{}, log.lines());
            Bytes reference = readFile(dir.file("memory"));
            ASSERT_EQ(24 + size + 256, reference.size());
            EXPECT_EQ(type, le32(reference, 12));
            EXPECT_EQ(size, le32(reference, 16));
            EXPECT_EQ(256u, le32(reference, 20 + size));

            const std::pair<const char*, std::function<int(const std::string&)>> plain[] = {
                {"signFromBuffer", [&](const std::string& out) { return engine.signFromBuffer(image, out, key, type); }},
                {"signUsbDeploy", [&](const std::string& out) { return signUsbDeploy(image, key, type, out); }},
                {"signUsbDeployC",
                 [&](const std::string& out) {
                     signUsbDeployC(image.c_str(), key.c_str(), type, out.c_str());
                     return exists(out) ? RC_OK : -1;
                 }},
            };
            for (const auto& [what, signer] : plain) {
                SCOPED_TRACE(what);
                std::string out = dir.file(what);
                log.clear();
                EXPECT_EQ(RC_OK, signer(out));
                EXPECT_EQ(std::vector<std::string>{AVAILABLE}, log.lines());  // one line on success
                EXPECT_EQ(reference, readFile(out));
                EXPECT_FALSE(exists(tmpNameFor(out)));
            }

            log.clear();
            ASSERT_EQ(RC_OK, engine.sign(image, dir.file("memory-cert"), key, cert, type));
            ASSERT_EQ(RC_OK, signPackage(image, cert, key, type, dir.file("signPackage")));
            ASSERT_EQ(std::vector<std::string>{}, log.lines());
            Bytes certReference = readFile(dir.file("memory-cert"));
            EXPECT_EQ(certReference, readFile(dir.file("signPackage")));
            ASSERT_EQ(RC_OK, engine.signFromBuffer(image, dir.file("stream-cert"), key, cert, type));
            EXPECT_EQ(std::vector<std::string>{AVAILABLE}, log.lines());
            EXPECT_EQ(certReference, readFile(dir.file("stream-cert")));
            EXPECT_FALSE(exists(tmpNameFor(dir.file("stream-cert"))));
            EXPECT_EQ((std::vector<std::string>{"image", "memory", "memory-cert", "signFromBuffer", "signPackage",
                                                "signUsbDeploy", "signUsbDeployC", "stream-cert"}),
                      dir.entries());
        }
    }
}

// The streaming signer's file, checked by tools that are not this library.
TEST(StreamSign, ContainerChecksOutWithZlibAndOpenssl) {
    ScratchDir dir;
    Bytes img = randomBytes(3 * STREAM_CHUNK_SIZE + 7, 11);
    Bytes certBytes = readFile(fixture("dev.pem"));
    writeFile(dir.file("image"), img);
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        SCOPED_TRACE(name(layout));
        Args a{dir.file("image"), fixture("dev.key"), fixture("dev.pem"), dir.file("pkg"), SIGN_TYPE_2};
        ASSERT_EQ(RC_OK, streamSign(layout, a));
        Bytes pkg = readFile(a.output);

        Bytes covered{1, 0, 0, 0, 2, 0, 0, 0};  // version and signType
        Bytes expectedBody;
        if (layout == Layout::Cert) {
            Bytes word(4);
            putLe32(word, 0, static_cast<uint32_t>(certBytes.size()));
            expectedBody.insert(expectedBody.end(), word.begin(), word.end());
            expectedBody.insert(expectedBody.end(), certBytes.begin(), certBytes.end());
        }
        Bytes word(4);
        putLe32(word, 0, static_cast<uint32_t>(img.size()));
        expectedBody.insert(expectedBody.end(), word.begin(), word.end());
        expectedBody.insert(expectedBody.end(), img.begin(), img.end());
        covered.insert(covered.end(), expectedBody.begin(), expectedBody.end());

        EXPECT_EQ((Bytes{'R', 'U', 'N', 'E'}), Bytes(pkg.begin(), pkg.begin() + 4));
        EXPECT_EQ(1u, le32(pkg, 8));
        EXPECT_EQ(2u, le32(pkg, 12));
        ASSERT_EQ(8 + covered.size() + 4 + 256, pkg.size());
        EXPECT_EQ(covered, Bytes(pkg.begin() + 8, pkg.begin() + 8 + static_cast<long>(covered.size())));
        size_t sigAt = 8 + covered.size();
        EXPECT_EQ(256u, le32(pkg, sigAt));
        Bytes mended = pkg;
        fixCrc(mended);
        EXPECT_EQ(mended, pkg);  // zlib's CRC-32 over byte 8 to the end

        EXPECT_TRUE(toolVerifiesSha1(dir, fixture("dev.pub"), covered,
                                     Bytes(pkg.begin() + static_cast<long>(sigAt) + 4, pkg.end())));
    }
}

// ----------------------------------------------------------------- failures

// Writes that the file system refuses (a file-size limit in a child process):
// every step that stores bytes in the temporary file tests its outcome.
// Inputs beyond the container limit are in test_engines_sign.cpp.
TEST(StreamSign, RefusedWritesFailBeforeTheOutput) {
    constexpr uint32_t LIMIT = 65536;
    const uint32_t certSize = static_cast<uint32_t>(readFile(fixture("dev.pem")).size());
    // Sizes put the end of the image at LIMIT + delta.
    auto imageFor = [&](Layout l, int delta) {
        return static_cast<uint64_t>(LIMIT + delta - (l == Layout::Plain ? 20 : 24 + static_cast<int>(certSize)));
    };
    struct Case {
        const char* name;
        std::vector<Layout> layouts;
        std::function<uint64_t(Layout)> imageSize;  // sparse image file
        uint64_t certFile;                          // 0: the developer certificate; else a sparse file
        int rc;
        std::vector<std::string> lines;
    } cases[] = {
        {"the image does not fit", {Layout::Plain, Layout::Cert}, [&](Layout l) { return imageFor(l, 1); }, 0,
         RC_WRITE_FAILED,
         {AVAILABLE, "tessel, Buffer::readFileToBuf, fwrite content failed.\n",
          "tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : {image}\n"}},
        // The checksum and the digest had taken the first half: none of it is used.
        {"the image stops half-way into the temporary file", {Layout::Plain, Layout::Cert},
         [&](Layout l) { return imageFor(l, LIMIT); }, 0, RC_WRITE_FAILED,
         {AVAILABLE, "tessel, Buffer::readFileToBuf, fwrite content failed.\n",
          "tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : {image}\n"}},
        {"sign_len does not fit", {Layout::Plain, Layout::Cert}, [&](Layout l) { return imageFor(l, 0); }, 0,
         RC_WRITE_FAILED,
         {AVAILABLE, "tessel, Buffer::writeUint32ToBuf, fwrite content failed.\n",
          "tessel, DigitalSign::signFromBuffer, writeLengthToBuf failed.\n"}},
        {"the signature does not fit", {Layout::Plain, Layout::Cert}, [&](Layout l) { return imageFor(l, -4); }, 0,
         RC_WRITE_FAILED, {AVAILABLE, "tessel, Buffer::wirteStreamToBuf, fwrite content failed.\n"}},
        {"the certificate does not fit", {Layout::Cert}, [](Layout) { return 3; }, LIMIT, RC_WRITE_FAILED,
         {AVAILABLE, "tessel, Buffer::readFileToBuf, fwrite content failed.\n",
          "tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : {cert}\n"}},
        {"package_size does not fit", {Layout::Cert}, [](Layout) { return 3; }, LIMIT - 20, RC_WRITE_FAILED,
         {AVAILABLE, "tessel, Buffer::writeUint32ToBuf, fwrite content failed.\n",
          "tessel, DigitalSign::signFromBuffer, writeLengthToBuf failed.\n"}},
    };
    for (const Case& c : cases) {
        for (Layout layout : c.layouts) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(layout));
            Scene s;
            uint64_t imageSize = c.imageSize(layout);
            if (imageSize < LIMIT) {
                writeFile(s.args.image, randomBytes(static_cast<size_t>(imageSize), 3));
            } else {
                makeSparse(s.args.image, imageSize);
            }
            if (c.certFile != 0) {
                s.args.cert = s.dir.file("cert");
                if (c.certFile <= LIMIT) {
                    writeFile(s.args.cert, randomBytes(static_cast<size_t>(c.certFile), 4));
                } else {
                    makeSparse(s.args.cert, c.certFile);
                }
            }
            std::vector<std::string> before = s.dir.entries();
            Report r = runInChild([&] {
                if (!limitFileSize(LIMIT)) return skipReport("setrlimit failed");
                LogCapture log;
                int rc = streamSign(layout, s.args);
                Report out{std::to_string(rc), exists(tmpNameFor(s.args.output)) ? "temporary name left" : ""};
                for (const std::string& line : log.lines()) out.push_back(line);
                return out;
            });
            if (skipped(r)) GTEST_SKIP() << r[1];
            ASSERT_GE(r.size(), 2u);
            EXPECT_EQ(std::to_string(c.rc), rcOf(r));
            EXPECT_EQ("", r[1]);
            EXPECT_EQ(expand(c.lines, s.args), linesOf(r));
            expectUntouched(s, before, s.args.output);
        }
    }
}

TEST(StreamSign, CEntryPointRefusesANullArgumentAndTouchesNothing) {
    for (int missing = 0; missing < 3; ++missing) {
        SCOPED_TRACE("argument " + std::to_string(missing) + " is null");
        Scene s;
        std::vector<std::string> before = s.dir.entries();
        LogCapture log;
        signUsbDeployC(missing == 0 ? nullptr : s.args.image.c_str(), missing == 1 ? nullptr : s.args.key.c_str(),
                       SIGN_TYPE_1, missing == 2 ? nullptr : s.args.output.c_str());
        EXPECT_EQ(std::vector<std::string>{"tessel, signUsbDeployC, null argument.\n"}, log.lines());
        expectUntouched(s, before, s.args.output);
    }
}

// --------------------------------------------------------- the temporary name

TEST(StreamSign, SomethingPlantedAtTheTemporaryNameIsNeitherFollowedNorTouched) {
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        for (const char* planted : {"file", "link", "dangling link"}) {
            SCOPED_TRACE(std::string(planted) + ", " + name(layout));
            Scene s;
            ::unlink(s.args.output.c_str());  // no output before the call
            std::string tmp = tmpNameFor(s.args.output), target = s.dir.file("target");
            const std::string kind = planted;
            ASSERT_TRUE(plantAt(kind, tmp, target));
            std::vector<std::string> before = s.dir.entries();

            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, streamSign(layout, s.args));
            EXPECT_EQ(std::vector<std::string>{NO_TMP_FILE}, log.lines());
            EXPECT_EQ(before, s.dir.entries());
            EXPECT_FALSE(exists(s.args.output));
            EXPECT_TRUE(plantUntouched(kind, tmp, target));  // nothing created or changed through it
        }
    }
}

// Root ignores permission bits: the directories here refuse new files by
// other means.  The in-memory signer needs no new file beside the output.
TEST(StreamSign, AnOutputWhoseDirectoryRefusesNewFilesFailsRightAfterTheFirstLine) {
    Scene s;
    int fd = ::open(s.args.output.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        SCOPED_TRACE(name(layout));
        Args a = s.args;
        a.output = viaProc;
        std::vector<std::string> before = s.dir.entries();
        LogCapture log;
        EXPECT_EQ(RC_OPEN_FAILED, streamSign(layout, a));
        EXPECT_EQ(std::vector<std::string>{NO_TMP_FILE}, log.lines());
        expectUntouched(s, before, s.args.output);
    }
    DigitalSign engine;
    EXPECT_EQ(RC_OK, engine.sign(s.args.image, viaProc, s.args.key, SIGN_TYPE_1));
    EXPECT_EQ(283u, readFile(s.args.output).size());
    ::close(fd);
}

TEST(StreamSign, AnOutputOnAReadOnlyMountFailsRightAfterTheFirstLine) {
    Scene s;
    std::string ro = s.dir.file("ro");
    ASSERT_EQ(0, ::mkdir(ro.c_str(), 0700));
    writeFile(ro + "/output", std::string("old content"));
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        SCOPED_TRACE(name(layout));
        Args a = s.args;
        a.output = ro + "/output";
        Report r = runInChild([&] {
            std::string why = makeReadOnly(ro);
            if (!why.empty()) return skipReport(why);
            LogCapture log;
            int rc = streamSign(layout, a);
            Report out{std::to_string(rc), ""};
            for (const std::string& line : log.lines()) out.push_back(line);
            return out;
        });
        if (skipped(r)) GTEST_SKIP() << "no read-only bind mount here: " << r[1];
        EXPECT_EQ(std::to_string(RC_OPEN_FAILED), rcOf(r));
        EXPECT_EQ(std::vector<std::string>{NO_TMP_FILE}, linesOf(r));
        EXPECT_EQ(Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}), readFile(a.output));
        EXPECT_EQ(std::vector<std::string>{"output"}, entriesOf(ro));
    }
}

// A full file system still takes the temporary file's name, but not its
// first bytes: the header.
TEST(StreamSign, AFullFileSystemFailsAtTheHeader) {
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        SCOPED_TRACE(name(layout));
        Scene s;
        std::string full = s.dir.file("full");
        ASSERT_EQ(0, ::mkdir(full.c_str(), 0700));
        Args a = s.args;
        a.output = full + "/output";
        Report r = runInChild([&] {
            std::string why = mountFullFileSystem(full);
            if (!why.empty()) return skipReport(why);
            LogCapture log;
            Report out{std::to_string(streamSign(layout, a)), ""};
            for (const std::string& line : log.lines()) out.push_back(line);
            for (const std::string& entry : entriesOf(full)) out.push_back("entry " + entry);
            return out;
        });
        if (skipped(r)) GTEST_SKIP() << "no tmpfs of its own here: " << r[1];
        EXPECT_EQ((Report{std::to_string(RC_WRITE_FAILED), "", AVAILABLE,
                          "tessel, Buffer::writePackageHeaderToBuf, fwrite content failed.\n", "entry filler"}),
                  r);
    }
}
