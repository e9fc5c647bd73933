#include "direct/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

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
    if (dirFd_ < 0) return false;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        staged_ = privateName(leaf_);
        // Created under the umask to learn the bits a new output gets, then
        // closed to the caller alone while unverified bytes go in.
        fd_ = ::openat(dirFd_, staged_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) return false;
    }
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) == 0) newMode_ = st.st_mode & 0777;
    if (::fchmod(fd_, 0600) != 0) {
        discard();
        return false;
    }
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
    // A replaced regular file lends its bits, but never setuid, setgid or
    // sticky: the bytes under its name are new.
    struct stat old;
    unsigned mode = newMode_;
    if (::fstatat(dirFd_, leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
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
