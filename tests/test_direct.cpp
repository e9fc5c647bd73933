// What the direct engine promises beyond the damage tables: progress as it
// reads, a certificate slot kept up to its cap, no output without a path,
// never a mix of two packages, and verification where the others cannot
// stage a copy: a read-only medium, no temporary space, a full file system
// for the outputs (mounts made in children of their own).
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

constexpr uint64_t MIB = 1u << 20;

// A signed package and the paths of its verification, in a scratch directory.
struct Package {
    ScratchDir dir;
    Layout layout;
    Bytes image, slot, container;
    std::string path = dir.file("package"), imageOut = dir.file("image.out"), certOut = dir.file("cert.out");

    Package(Layout l, size_t imageSize, uint32_t seed = 5, Bytes slotBytes = readFile(fixture("dev.pem")),
            SignType type = SIGN_TYPE_DEV)
        : layout(l), image(randomBytes(imageSize, seed)), slot(std::move(slotBytes)) {
        container = l == Layout::Plain ? plainLayoutContainer(SIGN_TYPE_1, image, fixture("rsa2048.key"))
                                       : certLayoutContainer(type, slot, image,
                                                             fixture(type == SIGN_TYPE_DEV ? "dev.key" : "ca.key"));
        writeFile(path, container);
    }

    VerificationRequest request(Engine engine) const {
        VerificationRequest r;
        r.package = path;
        r.layout = layout == Layout::Plain ? PackageLayout::PLAIN : PackageLayout::CERTIFICATE;
        r.trust = fixture(layout == Layout::Plain ? "rsa2048.pub" : "ca.pem");
        r.imageOut = imageOut;
        if (layout == Layout::Cert) r.certOut = certOut;
        r.engine = kindOf(engine);
        return r;
    }
};

int verify(const VerificationRequest& r, VerificationReport* report = nullptr) { return verifyPackage(r, report); }

}  // namespace

// ------------------------------------------------------------------ progress

TEST(DirectVerify, ProgressIsToldAtMostOncePerMiBAndLastOfTheWholePackage) {
    for (Layout layout : LAYOUTS) {
        Package p(layout, 5 * MIB + 12345);
        const uint64_t size = p.container.size();
        for (Engine engine : VERIFIERS) {
            SCOPED_TRACE(name(engine, layout));
            std::vector<std::pair<uint64_t, uint64_t>> calls;
            bool otherThread = false;
            const pthread_t caller = pthread_self();
            VerificationRequest r = p.request(engine);
            r.progress = [&](uint64_t done, uint64_t total) {
                calls.emplace_back(done, total);
                otherThread |= !pthread_equal(caller, pthread_self());
            };
            ASSERT_EQ(RC_OK, verify(r));
            ASSERT_FALSE(calls.empty());
            EXPECT_LE(calls.size(), size / MIB + 1);
            EXPECT_EQ(std::make_pair(size, size), calls.back());
            uint64_t previous = 0;
            for (size_t i = 0; i < calls.size(); ++i) {
                SCOPED_TRACE("call " + std::to_string(i));
                EXPECT_EQ(size, calls[i].second);
                EXPECT_GE(calls[i].first, previous);
                if (i + 1 < calls.size()) {
                    EXPECT_GE(calls[i].first - previous, MIB);
                }
                previous = calls[i].first;
            }
            EXPECT_FALSE(otherThread);
        }
    }
}

// ---------------------------------------------------- the certificate slot

// The in-memory engine parses a longer slot's first MiB; the direct engine,
// which keeps only that much, refuses it where the slot would be parsed and
// still writes the whole slot out when the slot is not parsed.
TEST(DirectVerify, ASlotBeyondItsCapIsRefusedWhereItWouldBeParsed) {
    const Bytes pem = readFile(fixture("dev.pem"));
    const auto slotOf = [&](size_t size) {
        Bytes slot = pem;
        slot.resize(size, '\n');
        return slot;
    };
    struct Row {
        const char* name;
        size_t slotSize;
        SignType type;
        int memoryRc, directRc;
    } rows[] = {
        {"a slot of exactly 1 MiB", MIB, SIGN_TYPE_DEV, RC_OK, RC_OK},
        {"a slot one byte over 1 MiB", MIB + 1, SIGN_TYPE_DEV, RC_OK, RC_DEV_CERT_INVALID},
        {"a slot of 3 MiB", 3 * MIB, SIGN_TYPE_DEV, RC_OK, RC_DEV_CERT_INVALID},
        {"a slot of 3 MiB, type 1: not parsed", 3 * MIB, SIGN_TYPE_1, RC_OK, RC_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Package p(Layout::Cert, 4000, 9, slotOf(row.slotSize), row.type);
        writeFile(p.certOut, std::string("before"));
        EXPECT_EQ(row.memoryRc, verify(p.request(Engine::Memory)));
        ::unlink(p.imageOut.c_str());
        writeFile(p.certOut, std::string("before"));
        LogCapture log;
        VerificationReport report;
        EXPECT_EQ(row.directRc, verify(p.request(Engine::Direct), &report));
        if (row.directRc == RC_OK) {
            EXPECT_EQ(std::vector<std::string>{}, log.lines());
            EXPECT_EQ(p.slot, readFile(p.certOut));
            EXPECT_EQ(p.image, readFile(p.imageOut));
            continue;
        }
        EXPECT_EQ(std::vector<std::string>{fmt("tessel, DirectEngine::verify, certificate slot too large, cert_size : "
                                               "%zu, package : %s\n",
                                               row.slotSize, p.path.c_str())},
                  log.lines());
        EXPECT_EQ(DecidedBy::DEVELOPER_CERTIFICATE, report.decidedBy);
        EXPECT_EQ("the certificate slot of " + p.path + " is " + std::to_string(row.slotSize) +
                      " bytes, more than the 1 MiB the direct engine keeps",
                  report.sentence);
        EXPECT_EQ(Bytes({'b', 'e', 'f', 'o', 'r', 'e'}), readFile(p.certOut));
        EXPECT_FALSE(exists(p.imageOut));
        EXPECT_EQ((std::vector<std::string>{"cert.out", "package"}), p.dir.entries());
    }
}

// ------------------------------------------------------------- no outputs

TEST(DirectVerify, NoOutputPathsWriteNothingAnywhere) {
    for (Layout layout : LAYOUTS) {
        for (bool genuine : {true, false}) {
            SCOPED_TRACE(std::string(name(layout)) + (genuine ? ", genuine" : ", tampered"));
            Package p(layout, 300000);
            if (!genuine) {
                Bytes b = p.container;
                b[b.size() - 1000] ^= 1;
                fixCrc(b);
                writeFile(p.path, b);
            }
            char cwd[4096];
            ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
            const std::vector<std::string> here = entriesOf(cwd);
            VerificationRequest r = p.request(Engine::Direct);
            r.imageOut.clear();
            r.certOut.clear();
            EXPECT_EQ(genuine ? RC_OK : RC_SIGNATURE_INVALID, verify(r));
            EXPECT_EQ(std::vector<std::string>{"package"}, p.dir.entries());
            EXPECT_EQ(here, entriesOf(cwd));
        }
    }
}

// ------------------------------------------------- a package rewritten meanwhile

namespace {

// Waits for the first `event` on `path` (its first read, or its first close
// after reading), then writes `bytes` over it at `offset`: a watcher that
// rewrites the package while, or after, it is read.
class Rewriter {
public:
    Rewriter(const std::string& path, uint32_t event, Bytes bytes, uint64_t offset)
        : bytes_(std::move(bytes)), offset_(offset) {
        inotify_ = ::inotify_init1(IN_CLOEXEC);
        watch_ = inotify_ >= 0 ? ::inotify_add_watch(inotify_, path.c_str(), event) : -1;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~Rewriter() {
        finish();
        if (fd_ >= 0) ::close(fd_);
        if (inotify_ >= 0) ::close(inotify_);
    }
    bool ready() const { return watch_ >= 0 && fd_ >= 0; }
    // Waits for the watcher; true when it rewrote the package.
    bool finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return rewrote_;
    }

private:
    void run() {
        // A read's event is queued before the read returns: the watcher
        // stops only once the call is over and no event came.
        while (ready()) {
            pollfd pfd{inotify_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                if (stop_) return;
                continue;
            }
            char events[4096];
            if (::read(inotify_, events, sizeof events) <= 0) continue;
            rewrote_ = ::pwrite(fd_, bytes_.data(), bytes_.size(), static_cast<off_t>(offset_)) ==
                       static_cast<ssize_t>(bytes_.size());
            return;
        }
    }

    Bytes bytes_;
    uint64_t offset_;
    int inotify_ = -1, watch_ = -1, fd_ = -1;
    std::atomic<bool> stop_{false}, rewrote_{false};
    std::thread thread_;
};

}  // namespace

// Two genuine packages of one size: the one being read is overwritten by the
// other, whole or in its image's second half only (a mix no key signed).
// Whatever the moment, the result is a refusal with no output, or RC_OK with
// one genuine image; and a rewrite after the package was read and closed
// changes nothing, since no engine reads it twice.
TEST(DirectVerify, APackageRewrittenWhileReadGivesARefusalOrAGenuineImage) {
    constexpr size_t IMAGE = 8 * MIB;
    Package a(Layout::Plain, IMAGE, 1);
    const Package b(Layout::Plain, IMAGE, 2);
    ASSERT_EQ(a.container.size(), b.container.size());
    const size_t half = 20 + IMAGE / 2;
    const struct {
        const char* name;
        Bytes bytes;
        uint64_t offset;
    } rewrites[] = {
        {"the other package whole", b.container, 0},
        {"the other image's second half", Bytes(b.container.begin() + half, b.container.end()), half},
    };
    for (const auto& rewrite : rewrites) {
        for (Engine engine : VERIFIERS) {
            for (int round = 0; round < 4; ++round) {
                const bool afterClose = round == 3;
                SCOPED_TRACE(std::string(rewrite.name) + ", " + name(engine) + ", round " + std::to_string(round) +
                             (afterClose ? ", once read and closed" : ", once read from"));
                writeFile(a.path, a.container);
                ::unlink(a.imageOut.c_str());
                int rc;
                bool rewrote;
                {
                    Rewriter watcher(a.path, afterClose ? IN_CLOSE_NOWRITE : IN_ACCESS, rewrite.bytes,
                                     rewrite.offset);
                    ASSERT_TRUE(watcher.ready());
                    rc = verify(a.request(engine));
                    rewrote = watcher.finish();
                }
                EXPECT_TRUE(rewrote);
                if (afterClose) {
                    EXPECT_EQ(RC_OK, rc);
                }
                if (rc != RC_OK) {
                    if (engine == Engine::Direct) {
                        EXPECT_FALSE(exists(a.imageOut));
                    }
                    continue;
                }
                const Bytes out = readFile(a.imageOut);
                EXPECT_TRUE(out == a.image || out == b.image) << "RC_OK with an image no key signed";
                if (afterClose) {
                    EXPECT_TRUE(out == a.image) << "the image of a rewrite after the package was read";
                }
            }
        }
    }
}

// ------------------------------------------------- media the others cannot use

// A genuine package on a read-only medium: the streaming engine cannot stage
// its copy beside it; the direct engine needs no copy.
TEST(DirectVerify, APackageOnAReadOnlyMediumVerifies) {
    Package p(Layout::Cert, 200000);
    const std::string stick = p.dir.file("stick"), out = p.dir.file("out");
    ASSERT_EQ(0, ::mkdir(stick.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    ASSERT_EQ(0, ::rename(p.path.c_str(), (stick + "/package").c_str()));
    p.path = stick + "/package";
    p.imageOut = out + "/image.out";
    p.certOut = out + "/cert.out";
    Report r = runInChild([&] {
        const std::string why = makeReadOnly(stick);
        if (!why.empty()) return skipReport(why);
        return Report{std::to_string(verify(p.request(Engine::Stream))), std::to_string(verify(p.request(Engine::Direct)))};
    });
    if (skipped(r)) GTEST_SKIP() << "no read-only bind mount here: " << r[1];
    EXPECT_EQ((Report{std::to_string(RC_OPEN_FAILED), std::to_string(RC_OK)}), r);
    EXPECT_EQ(p.image, readFile(p.imageOut));
    EXPECT_EQ(p.slot, readFile(p.certOut));
}

// TMPDIR on a 1 MiB tmpfs and a larger package: nothing goes there.  And a
// package uploaded into a tmpfs with room for it, its image and no more
// verifies there.
TEST(DirectVerify, NoTemporarySpaceIsNeeded) {
    Package p(Layout::Plain, 3 * MIB);
    const std::string tmp = p.dir.file("tmp"), upload = p.dir.file("upload");
    ASSERT_EQ(0, ::mkdir(tmp.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(upload.c_str(), 0700));
    Report r = runInChild([&] {
        std::string why = mountSmallTmpfs(tmp, MIB);
        if (!why.empty()) return skipReport(why);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        const int rc = verify(p.request(Engine::Direct));
        Report rep{std::to_string(rc), std::to_string(entriesOf(tmp).size())};
        // The upload's own tmpfs: the package, the image and a little more.
        const uint64_t room = p.container.size() + p.image.size() + 64 * 1024;
        if (::mount("tessel-upload", upload.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    ("size=" + std::to_string(room) + ",mode=0700").c_str()) != 0)
            return skipReport("tmpfs for the upload");
        VerificationRequest there = p.request(Engine::Direct);
        writeFile(there.package = upload + "/package", p.container);
        there.imageOut = upload + "/image.out";
        rep.push_back(std::to_string(verify(there)));
        rep.push_back(readFile(there.imageOut) == p.image ? "image" : "no image");
        return rep;
    });
    if (skipped(r)) GTEST_SKIP() << "no tmpfs of a child's own here: " << r[1];
    EXPECT_EQ((Report{std::to_string(RC_OK), "0", std::to_string(RC_OK), "image"}), r);
}

// A full file system for the outputs: the in-memory engine's result, nothing
// new at the output names, an old output byte-identical, no staged file left.
TEST(DirectVerify, AFullFileSystemForTheOutputsLeavesThemAsTheyWere) {
    for (Layout layout : LAYOUTS) {
        for (bool before : {false, true}) {
            SCOPED_TRACE(std::string(name(layout)) + (before ? ", old outputs there" : ", no outputs there"));
            Package p(layout, MIB);
            const std::string room = p.dir.file("room");
            ASSERT_EQ(0, ::mkdir(room.c_str(), 0700));
            p.imageOut = room + "/image.out";
            p.certOut = room + "/cert.out";
            Report r = runInChild([&] {
                std::string why = mountSmallTmpfs(room, 64 * 1024);
                if (!why.empty()) return skipReport(why);
                const auto plant = [&] {
                    if (!before) return;
                    writeFile(p.imageOut, std::string("old image"));
                    writeFile(p.certOut, std::string("old cert"));
                };
                plant();
                const int memory = verify(p.request(Engine::Memory));
                for (const std::string& name : entriesOf(room)) ::unlink((room + "/" + name).c_str());
                plant();
                LogCapture log;
                Report rep{std::to_string(memory), std::to_string(verify(p.request(Engine::Direct)))};
                for (const std::string& line : log.lines()) rep.push_back(line);
                for (const std::string& name : entriesOf(room)) {
                    const Bytes held = readFile(room + "/" + name);
                    rep.push_back(name + ": " + std::string(held.begin(), held.end()));
                }
                return rep;
            });
            if (skipped(r)) GTEST_SKIP() << "no tmpfs of a child's own here: " << r[1];
            Report want{std::to_string(RC_WRITE_FAILED), std::to_string(RC_WRITE_FAILED),
                        "tessel, DirectEngine::verify, writeBufToFile failed.\n"};
            if (before) want.push_back("cert.out: old cert");
            if (before) want.push_back("image.out: old image");
            EXPECT_EQ(want, r);
        }
    }
}

// ------------------------------------------------------- permission bits

// A replaced output keeps its permission bits (never setuid, setgid or
// sticky: its bytes are new); a new one gets what the umask gives a new file.
TEST(DirectVerify, AnOutputKeepsThePermissionBitsOfTheFileItReplaces) {
    Package p(Layout::Plain, 5000);
    const auto modeOf = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    for (mode_t before : {0640u, 0604u, 04755u}) {
        SCOPED_TRACE(before);
        writeFile(p.imageOut, std::string("old"));
        ASSERT_EQ(0, ::chmod(p.imageOut.c_str(), before));
        ASSERT_EQ(RC_OK, verify(p.request(Engine::Direct)));
        EXPECT_EQ(p.image, readFile(p.imageOut));
        EXPECT_EQ(before & 0777, modeOf(p.imageOut));
    }
    ::unlink(p.imageOut.c_str());
    Report r = runInChild([&] {
        ::umask(027);
        const int rc = verify(p.request(Engine::Direct));
        return Report{std::to_string(rc), std::to_string(modeOf(p.imageOut))};
    });
    EXPECT_EQ((Report{std::to_string(RC_OK), std::to_string(0640)}), r);
}
