// Streaming verification: the exported entry point, the copy of the package
// under a file-size limit, the temporary name, and packages in directories
// that refuse new files.  The failure tables both engines share are in
// test_engines_verify.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/engines.h"
#include "support/files.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/signed_scene.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {

int streamVerify(Layout layout, const Paths& p) {
    DigitalSign engine;
    return layout == Layout::Plain ? engine.verifyFromBuffer(p.package, p.trust, p.imageOut)
                                   : engine.verifyFromBuffer(p.package, p.trust, p.imageOut, p.certOut);
}

const std::string NOT_FORMAL = "tessel, DigitalSign::verifyFromBuffer, Image verify failed, not formal image.\n";

const std::vector<Layout> BOTH{Layout::Plain, Layout::Cert};

}  // namespace

TEST(StreamVerify, TheExportedEntryPointIsThePlainLayoutVerifier) {
    Scene s(Layout::Plain, PLAIN_SIGNING);
    writeFile(s.paths.package, s.container);
    LogCapture log;
    EXPECT_EQ(RC_OK, verifyUsbDeploy(s.paths.package, s.paths.imageOut, fixture("rsa2048.pub")));
    EXPECT_EQ(std::vector<std::string>{AVAILABLE}, log.lines());
    EXPECT_EQ(s.image, readFile(s.paths.imageOut));
    log.clear();
    EXPECT_EQ(RC_SIGNATURE_INVALID, verifyUsbDeploy(s.paths.package, s.paths.imageOut, fixture("ca.pub")));
    EXPECT_EQ((std::vector<std::string>{AVAILABLE, "tessel, Buffer::verifyImg, error EVP_VerifyFinal\n", NOT_FORMAL}),
              log.lines());
    EXPECT_EQ((std::vector<std::string>{"image.out", "package"}), s.dir.entries());
}

// In a child whose files cannot grow past 1 MiB: a package of 2 MiB cannot
// be copied in, and packages of 2^31 bytes or more are refused before the
// copy (which would fail as a write).
TEST(StreamVerify, CopyingThePackageInFailsAsAWriteUnlessItIsRefusedFirst) {
    constexpr uint64_t LIMIT = 1 << 20;
    for (Layout layout : BOTH) {
        // The last size's low 32 bits are those of the valid container.
        for (uint64_t size : {2 * LIMIT, uint64_t(1) << 31, (uint64_t(1) << 32) + 1}) {
            Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
            if (size > (uint64_t(1) << 32)) size = (uint64_t(1) << 32) + s.container.size();
            SCOPED_TRACE(std::string(name(layout)) + ", " + std::to_string(size) + " bytes");
            writeFile(s.paths.package, s.container);
            ASSERT_EQ(0, ::truncate(s.paths.package.c_str(), static_cast<off_t>(size)));
            Report r = runInChild([&] {
                if (!limitFileSize(LIMIT)) return skipReport("setrlimit failed");
                LogCapture log;
                Report out{std::to_string(streamVerify(layout, s.paths))};
                for (const std::string& line : log.lines()) out.push_back(line);
                return out;
            });
            if (skipped(r)) GTEST_SKIP() << r[1];
            Report expected = size == 2 * LIMIT
                                  ? Report{std::to_string(RC_WRITE_FAILED), AVAILABLE,
                                           "tessel, Buffer::readFileToBuf, fwrite content failed.\n"}
                                  : Report{std::to_string(RC_OUT_OF_BOUNDS), AVAILABLE,
                                           "tessel, DigitalSign::verifyFromBuffer, size out of bounds, file : " +
                                               s.paths.package + "\n"};
            EXPECT_EQ(expected, r);
            EXPECT_EQ(std::vector<std::string>{"package"}, s.dir.entries());
        }
    }
}

// --------------------------------------------------------- the temporary name

TEST(StreamVerify, SomethingPlantedAtTheTemporaryNameIsNeitherFollowedNorTouched) {
    for (Layout layout : BOTH) {
        for (const std::string kind : {"file", "link", "dangling link"}) {
            SCOPED_TRACE(kind + ", " + name(layout));
            Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
            writeFile(s.paths.package, s.container);
            std::string tmp = tmpNameFor(s.paths.package), target = s.dir.file("target");
            ASSERT_TRUE(plantAt(kind, tmp, target));
            std::vector<std::string> before = s.dir.entries();
            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, streamVerify(layout, s.paths));
            EXPECT_EQ(std::vector<std::string>{NO_TMP_FILE}, log.lines());
            EXPECT_EQ(before, s.dir.entries());  // no output either
            EXPECT_TRUE(plantUntouched(kind, tmp, target));  // nothing created or changed through it
        }
    }
}

// ------------------------------------------ directories that refuse new files

namespace {

int memoryVerify(Layout layout, const Paths& p) {
    DigitalSign engine;
    return layout == Layout::Plain ? engine.verify(p.package, p.trust, p.imageOut)
                                   : engine.verify(p.package, p.trust, p.imageOut, p.certOut);
}

}  // namespace

// Root ignores permission bits, so these directories refuse new files by
// other means.  The in-memory verifier reads the package all the same.
TEST(StreamVerify, APackageWhereNoFileCanBeCreatedFailsRightAfterTheFirstLine) {
    for (Layout layout : BOTH) {
        SCOPED_TRACE(name(layout));
        Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
        writeFile(s.paths.package, s.container);
        int fd = ::open(s.paths.package.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const std::pair<const char*, std::string> places[] = {
            {"a package under /proc", "/proc/self/fd/" + std::to_string(fd)},
            {"a directory that does not exist", s.dir.file("none/package")},
        };
        for (const auto& [what, package] : places) {
            SCOPED_TRACE(what);
            Paths p = s.paths;
            p.package = package;
            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, streamVerify(layout, p));
            EXPECT_EQ(std::vector<std::string>{NO_TMP_FILE}, log.lines());
            EXPECT_EQ(std::vector<std::string>{"package"}, s.dir.entries());
        }
        Paths viaProc = s.paths;
        viaProc.package = places[0].second;
        EXPECT_EQ(RC_OK, memoryVerify(layout, viaProc));
        EXPECT_EQ(s.image, readFile(s.paths.imageOut));
        ::close(fd);
    }
}

TEST(StreamVerify, APackageOnAReadOnlyMountFailsRightAfterTheFirstLine) {
    for (Layout layout : BOTH) {
        SCOPED_TRACE(name(layout));
        Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
        std::string ro = s.dir.file("ro");
        ASSERT_EQ(0, ::mkdir(ro.c_str(), 0700));
        Paths p = s.paths;
        p.package = ro + "/package";
        writeFile(p.package, s.container);
        Report r = runInChild([&] {
            std::string why = makeReadOnly(ro);
            if (!why.empty()) return skipReport(why);
            LogCapture log;
            Report out{std::to_string(streamVerify(layout, p))};
            for (const std::string& line : log.lines()) out.push_back(line);
            out.push_back(std::to_string(memoryVerify(layout, p)));
            out.push_back(exists(p.imageOut) && readFile(p.imageOut) == s.image ? "image written" : "no image");
            return out;
        });
        if (skipped(r)) GTEST_SKIP() << "no read-only bind mount here: " << r[1];
        EXPECT_EQ((Report{std::to_string(RC_OPEN_FAILED), NO_TMP_FILE, std::to_string(RC_OK), "image written"}), r);
    }
}
