#include "direct/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "support/owned.h"

namespace tessel {
namespace {

// The directory part of `path` ("." for a bare name) and its last component.
void splitPath(const std::string& path, std::string& dir, std::string& leaf) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        leaf = path;
        return;
    }
    dir = slash == 0 ? "/" : path.substr(0, slash);
    leaf = path.substr(slash + 1);
}

// Room the private name adds to the output's: the dot, ".tessel-" and the
// suffix.  An output whose name already nears NAME_MAX lends only its start.
constexpr size_t PRIVATE_NAME_ROOM = 1 + 8 + 12;
constexpr size_t NAME_LIMIT = 255;

// ".LEAF.tessel-" and twelve hex digits: hidden beside the output, and never
// a name another call or another user can guess in advance.
std::string privateName(const std::string& leaf) {
    static thread_local std::random_device device;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x%06x", device() & 0xffffff, device() & 0xffffff);
    return "." + leaf.substr(0, NAME_LIMIT - PRIVATE_NAME_ROOM) + ".tessel-" + suffix;
}

// Only a regular file, or a link (replaced, never followed), is ever
// replaced, and a file only when the caller could have written it: a
// directory, device or FIFO at the name, or a file closed to the caller, is
// refused as opening it for writing would have been.
bool replaceable(int dirFd, const std::string& leaf) {
    struct stat old;
    if (::fstatat(dirFd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISLNK(old.st_mode)) return true;
    if (!S_ISREG(old.st_mode)) {
        errno = S_ISDIR(old.st_mode) ? EISDIR : EEXIST;
        return false;
    }
    return ::faccessat(dirFd, leaf.c_str(), W_OK, AT_EACCESS) == 0;
}

// The bits a file created now would get under the umask, which
// /proc/self/status tells without changing it (umask() would, for every
// thread, until set back); the usual 022 where it cannot be read.
unsigned newFileMode() {
    unsigned mask = 022;
    FilePtr status(std::fopen("/proc/self/status", "re"));
    char line[128];
    while (status && std::fgets(line, sizeof line, status.get()) != nullptr) {
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    return 0666 & ~mask;
}

}  // namespace

StagedOutput::~StagedOutput() {
    discard();
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool StagedOutput::open(const std::string& path) {
    std::string dir;
    splitPath(path, dir, leaf_);
    if (leaf_.empty() || leaf_ == "." || leaf_ == "..") {
        errno = EISDIR;
        return false;
    }
    dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0 || !replaceable(dirFd_, leaf_)) return false;
    // Closed to the caller alone from the start: a file created open to
    // others, even for a moment, lets them hold a descriptor to the bytes
    // that later stand under the output's name.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        staged_ = privateName(leaf_);
        fd_ = ::openat(dirFd_, staged_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        staged_.clear();  // the name is not ours to remove
        return false;
    }
    newMode_ = newFileMode();
    return true;
}

bool StagedOutput::write(const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (!failed_ && length > 0) {
        const ssize_t n = ::write(fd_, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            break;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return !failed_;
}

bool StagedOutput::writeAt(uint64_t offset, const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (!failed_ && length > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            break;
        }
        bytes += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return !failed_;
}

size_t StagedOutput::readAt(uint64_t offset, void* data, size_t length) const {
    auto* bytes = static_cast<unsigned char*>(data);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd_, bytes + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

bool StagedOutput::commit() {
    if (fd_ < 0 || failed_) {
        discard();
        return false;
    }
    // A replaced regular file lends its bits only when the caller owns it:
    // a file another user planted at the name, open to the world, would
    // otherwise open the caller's bytes to that user.  Never setuid, setgid
    // or sticky: the bytes under its name are new.
    struct stat old;
    unsigned mode = newMode_;
    if (::fstatat(dirFd_, leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        old.st_uid == ::geteuid())
        mode = old.st_mode & 0777;
    // No fsync: the other engines' outputs are not synced either, and a
    // caller that needs the bytes on the medium syncs the file it was given.
    const bool stored = ::fchmod(fd_, mode) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!stored || !closed || ::renameat(dirFd_, staged_.c_str(), dirFd_, leaf_.c_str()) != 0) {
        ::unlinkat(dirFd_, staged_.c_str(), 0);
        return false;
    }
    staged_.clear();
    return true;
}

void StagedOutput::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (dirFd_ >= 0 && !staged_.empty()) ::unlinkat(dirFd_, staged_.c_str(), 0);
    staged_.clear();
}

}  // namespace tessel
