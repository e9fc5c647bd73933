// The direct signer's output: the container goes into a private file beside
// the output and takes the output's name only when whole.  What stands at the
// name beforehand keeps its place on a refusal, is replaced (never written
// through) on success, and another user in a shared directory never reaches
// the bytes on their way.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "tessel.h"

using namespace testing_support;

namespace {

struct Scene {
    ScratchDir dir;
    std::string image = dir.file("image"), output = dir.file("out.pkg");
    Scene() { writeFile(image, randomBytes(3 * STREAM_CHUNK_SIZE + 17, 12)); }

    int sign(Layout layout, const std::string& cert = fixture("dev.pem")) const {
        return signDirectly(layout, image, output, fixture("dev.key"), cert,
                              layout == Layout::Plain ? SIGN_TYPE_1 : SIGN_TYPE_DEV);
    }
    // The in-memory engine's container of the same inputs.
    Bytes genuine(Layout layout) const {
        const std::string at = dir.file("genuine.pkg");
        const int rc = signWith(Engine::Memory, layout, image, at, fixture("dev.key"), fixture("dev.pem"),
                                layout == Layout::Plain ? SIGN_TYPE_1 : SIGN_TYPE_DEV);
        const Bytes bytes = rc == RC_OK ? readFile(at) : Bytes();
        ::unlink(at.c_str());
        return bytes;
    }
};

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The caller's own link at the output, in the caller's directory, is
// followed as the kernel follows it: the package takes the target's name,
// the link stays.  (A link another user owns in a sticky directory is
// refused: Attack.ALinkAtTheOutputIsFollowedOnlyWhereProtectedSymlinksWould.)
TEST(DirectSign, TheCallersOwnLinkAtTheOutputIsFollowed) {
    for (Layout layout : LAYOUTS) {
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(name(layout)) + (dangling ? ", a dangling link" : ", a link to a file"));
            Scene s;
            const std::string target = s.dir.file("target");
            if (!dangling) writeFile(target, std::string("precious"));
            ASSERT_EQ(0, ::symlink("target", s.output.c_str()));
            ASSERT_EQ(RC_OK, s.sign(layout));
            EXPECT_TRUE(S_ISLNK(modeOf(s.output)));
            EXPECT_TRUE(S_ISREG(modeOf(target)));
            EXPECT_TRUE(readFile(target) == s.genuine(layout));
            EXPECT_EQ((std::vector<std::string>{"image", "out.pkg", "target"}), s.dir.entries());
        }
    }
}

// Renaming over a device, a FIFO or a socket would take it from every other
// program that uses the name (/dev/null as the output, as root): the name is
// refused as one that cannot be opened, and what stands there stays.
TEST(DirectSign, ADeviceFifoOrSocketAtTheOutputIsNeverReplaced) {
    struct Row {
        const char* what;
        bool (*make)(const std::string& path);
    };
    const Row rows[] = {
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"a socket",
         [](const std::string& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
             ::close(fd);
             return bound;
         }},
        // /dev/null's numbers, where root may make a node.
        {"a character device",
         [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
    };
    for (const Row& row : rows) {
        for (Layout layout : LAYOUTS) {
            SCOPED_TRACE(std::string(row.what) + ", " + name(layout));
            Scene s;
            if (!row.make(s.output)) {
                std::printf("skipped %s: it cannot be made here\n", row.what);
                continue;
            }
            const mode_t before = modeOf(s.output);
            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, s.sign(layout));
            EXPECT_EQ((std::vector<std::string>{"tessel, DirectEngine::sign, can not open " + s.output + "\n"}),
                      log.lines());
            EXPECT_EQ(before, modeOf(s.output));
            EXPECT_EQ((std::vector<std::string>{"image", "out.pkg"}), s.dir.entries());
        }
    }
}

// A replaced file lends its permission bits, setuid, setgid and sticky
// aside; a new output gets what the umask leaves of 0666, as the other
// engines' outputs do.
TEST(DirectSign, TheOutputHasTheReplacedFilesPermissionBits) {
    struct Row {
        mode_t old;  // 0: no file before
        mode_t expected;
    };
    const Row rows[] = {{0640, 0640}, {0600, 0600}, {0755, 0755}, {04755, 0755}, {02640 | 01000, 0640}, {0, 0640}};
    const mode_t umask = ::umask(027);
    for (const Row& row : rows) {
        SCOPED_TRACE("mode " + std::to_string(row.old));
        Scene s;
        if (row.old != 0) {
            writeFile(s.output, std::string("old content"));
            ASSERT_EQ(0, ::chmod(s.output.c_str(), row.old));
        }
        ASSERT_EQ(RC_OK, s.sign(Layout::Cert));
        EXPECT_EQ(row.expected, modeOf(s.output) & 07777);
    }
    ::umask(umask);
}

// A certificate file that holds a private key is found as it passes, before
// the image is read: the output's name never appears, an old output stays
// exactly as it was, and the staged file goes.
TEST(DirectSign, ACertificateHoldingAPrivateKeyIsRefusedBeforeTheOutputAppears) {
    for (bool outputBefore : {false, true}) {
        SCOPED_TRACE(outputBefore ? "an output before" : "no output before");
        Scene s;
        Bytes both = readFile(fixture("dev.pem"));
        const Bytes key = readFile(fixture("dev.key"));
        both.insert(both.end(), key.begin(), key.end());
        const std::string cert = s.dir.file("cert-with-key.pem");
        writeFile(cert, both);
        if (outputBefore) writeFile(s.output, std::string("old content"));
        const std::vector<std::string> before = s.dir.entries();
        NameWatcher watcher(s.dir.path());
        ASSERT_TRUE(watcher.watching());
        LogCapture log;
        EXPECT_EQ(RC_SIGN_FAILED, s.sign(Layout::Cert, cert));
        EXPECT_EQ((std::vector<std::string>{
                      "tessel, DirectEngine::sign, certificate file holds a private key, file : " + cert + "\n",
                      "tessel, DirectEngine::sign, Image signing failed.\n"}),
                  log.lines());
        for (const std::string& seen : watcher.names()) {
            EXPECT_NE("out.pkg", seen);
            EXPECT_EQ(0u, seen.rfind(".out.pkg.tessel-", 0)) << seen;
        }
        EXPECT_EQ(before, s.dir.entries());
        if (outputBefore) {
            EXPECT_EQ(Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}), readFile(s.output));
        }
    }
}

// ------------------------------------------------ another user, a shared directory

// In a sticky, world-writable directory another user watches root sign:
// on every new name it tries to open the file for writing, to rename it
// onto the output, to remove it and to swap a link of its own (to a file of
// root's) in for it.  No attempt succeeds; the output is the genuine package.
TEST(DirectSign, AnotherUserInAStickyDirectoryNeverReachesTheBytes) {
    OtherUser other;
    if (!other.available()) GTEST_SKIP() << "needs root and useradd for a second user";
    Scene s;
    ASSERT_EQ(0, ::chmod(s.dir.path().c_str(), 0755));
    const std::string shared = s.dir.file("shared"), target = s.dir.file("roots-file");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    writeFile(target, std::string("root's"));
    const std::string output = shared + "/out.pkg";
    int ready[2], done[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(done));
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        char succeeded = 0;
        if (other.become()) {
            NameWatcher names(shared);
            ::write(ready[1], "r", 1);
            // Until root is done: the closed pipe reads as ready.
            for (int round = 0; round < 200000; ++round) {
                for (const std::string& seen : names.names()) {
                    if (seen.rfind("taken-", 0) == 0) continue;  // its own
                    const std::string path = shared + "/" + seen;
                    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW);
                    if (fd >= 0) {
                        succeeded |= 1;
                        ::close(fd);
                    }
                    if (seen != "out.pkg") {
                        if (::rename(path.c_str(), output.c_str()) == 0) succeeded |= 2;
                        if (::unlink(path.c_str()) == 0) succeeded |= 4;
                        // Swapped in one step, so that a name already gone
                        // (the package renamed onto the output) is no success.
                        const std::string taken = shared + "/taken-" + seen;
                        if (::symlink(target.c_str(), taken.c_str()) == 0 &&
                            ::renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
                            succeeded |= 8;
                        ::unlink(taken.c_str());
                    }
                }
                fd_set set;
                FD_ZERO(&set);
                FD_SET(done[0], &set);
                timeval tick{0, 100};
                if (::select(done[0] + 1, &set, nullptr, nullptr, &tick) > 0) break;
            }
        } else {
            ::write(ready[1], "f", 1);
        }
        ::write(ready[1], &succeeded, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char state = 0;
    const bool planted = ::read(ready[0], &state, 1) == 1 && state == 'r';
    if (!planted) {
        ::close(done[1]);
        ::close(ready[0]);
        ::waitpid(watcher, nullptr, 0);
        GTEST_SKIP() << "the other user cannot be taken on here (an emulator that keeps its own ids?)";
    }
    s.output = output;
    EXPECT_EQ(RC_OK, s.sign(Layout::Cert));
    ::usleep(20000);  // the watcher's last round
    ::close(done[1]);
    char succeeded = 0;
    EXPECT_EQ(1, ::read(ready[0], &succeeded, 1));
    ::close(ready[0]);
    int status = 0;
    ::waitpid(watcher, &status, 0);
    EXPECT_EQ(0, succeeded) << "attempts that succeeded (1 open, 2 rename, 4 unlink, 8 replace): "
                            << static_cast<int>(succeeded);
    EXPECT_EQ(Bytes({'r', 'o', 'o', 't', '\'', 's'}), readFile(target));
    EXPECT_TRUE(S_ISREG(modeOf(output)));
    s.output = s.dir.file("out.pkg");
    EXPECT_TRUE(readFile(output) == s.genuine(Layout::Cert));
    EXPECT_EQ(std::vector<std::string>{}, stagedBeside(output));
    for (const std::string& left : entriesOf(shared)) ::unlink((shared + "/" + left).c_str());
}

}  // namespace
