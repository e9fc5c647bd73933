// Children for conditions a test binary itself must not live under: a
// file-size limit, a private mount namespace with a read-only bind mount or a
// full file system of its own.
#ifndef TESSEL_TESTS_SUPPORT_CHILD_H
#define TESSEL_TESTS_SUPPORT_CHILD_H

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>


namespace testing_support {

// What a child sends back: any strings, in order.  A child that could not set
// up its conditions sends {"skip", reason}.
using Report = std::vector<std::string>;

inline Report skipReport(const std::string& why) { return Report{"skip", why}; }
inline bool skipped(const Report& r) { return r.size() == 2 && r[0] == "skip"; }

// Runs `body` in a forked child and returns its report.  The child never
// returns into the test framework.
inline Report runInChild(const std::function<Report()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return skipReport("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) return skipReport("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        Report r = body();
        std::string wire;
        for (const std::string& s : r) wire += std::to_string(s.size()) + ":" + s;
        size_t done = 0;
        while (done < wire.size()) {
            ssize_t n = ::write(fds[1], wire.data() + done, wire.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string wire;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) wire.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Report r;
    size_t pos = 0;
    while (pos < wire.size()) {
        size_t colon = wire.find(':', pos);
        if (colon == std::string::npos) break;
        size_t len = std::stoul(wire.substr(pos, colon - pos));
        r.push_back(wire.substr(colon + 1, len));
        pos = colon + 1 + len;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.push_back("child died");
    return r;
}

// In a child: every file this process writes stops growing at `bytes`; a
// write past it fails (EFBIG) instead of raising SIGXFSZ.
inline bool limitFileSize(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

inline bool writeAll(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In a child: a mount namespace of its own (a user namespace too when plain
// root may not make one), its mounts private.  Empty on success, else why it
// could not be done.
inline std::string enterMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        writeAll("/proc/self/setgroups", "deny");
        if (!writeAll("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeAll("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map the user";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return std::string();
}

// In a child: a mount namespace of its own with a tmpfs of `bytes` on `dir`.
// Empty on success, else why it could not be done.
inline std::string mountSmallTmpfs(const std::string& dir, size_t bytes) {
    std::string why = enterMountNamespace();
    if (!why.empty()) return why;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tessel-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("tmpfs: ") + std::strerror(errno);
    return std::string();
}

// In a child: `dir` bound onto itself read-only, in a mount namespace of its
// own.  Root ignores permission bits, but not a read-only mount.
inline std::string makeReadOnly(const std::string& dir) {
    std::string why = enterMountNamespace();
    if (!why.empty()) return why;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount: ") + std::strerror(errno);
    // Flags the outer mount carries must be kept, or a remount in a user
    // namespace is refused.
    struct statvfs vfs;
    unsigned long keep = 0;
    if (::statvfs(dir.c_str(), &vfs) == 0) {
        if (vfs.f_flag & ST_NOSUID) keep |= MS_NOSUID;
        if (vfs.f_flag & ST_NODEV) keep |= MS_NODEV;
        if (vfs.f_flag & ST_NOEXEC) keep |= MS_NOEXEC;
        if (vfs.f_flag & ST_NOATIME) keep |= MS_NOATIME;
        if (vfs.f_flag & ST_NODIRATIME) keep |= MS_NODIRATIME;
        if (vfs.f_flag & ST_RELATIME) keep |= MS_RELATIME;
    }
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | keep, nullptr) != 0)
        return std::string("read-only remount: ") + std::strerror(errno);
    // Make sure it holds: root must now be refused a new file there.
    std::string probe = dir + "/probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        return "the read-only mount still takes new files";
    }
    return std::string();
}

// In a child: a file system of one page mounted on `dir` and filled, so that
// a new file can still be created there but no byte written to it.
inline std::string mountFullFileSystem(const std::string& dir) {
    std::string why = enterMountNamespace();
    if (!why.empty()) return why;
    if (::mount("tessel-full", dir.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0)
        return std::string("tmpfs mount: ") + std::strerror(errno);
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return "cannot create the filler";
    char page[4096] = {};
    while (::write(fd, page, sizeof page) > 0) {
    }
    ::close(fd);
    return std::string();
}

}  // namespace testing_support

#endif
