#include "publish/publisher.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/file_access.h"

namespace tessel {
namespace {

// A link leads to a link at most this often before the output is refused,
// as the kernel refuses a path with too many links (ELOOP).
constexpr int LINK_HOPS = 8;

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

// protected_symlinks' rule: in a sticky directory that others may write, a
// link is followed only when the caller or the directory's owner owns it.
bool followable(int dirFd, const struct stat& link) {
    struct stat dir;
    if (::fstat(dirFd, &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// What the umask leaves of 0666, learnt without changing it (umask() would,
// for every thread) and without /proc: the kernel applies it to a probe
// directory made and removed at once.  The usual 022 where none can be made.
unsigned newFileMode(int dirFd, const std::string& leaf) {
    unsigned mask = 022;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string probe = privateName(leaf);
        if (::mkdirat(dirFd, probe.c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        struct stat st;
        if (::fstatat(dirFd, probe.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) mask = 0777 & ~st.st_mode;
        ::unlinkat(dirFd, probe.c_str(), AT_REMOVEDIR);
        break;
    }
    return 0666 & ~mask;
}

bool writeAll(int fd, const unsigned char* bytes, size_t length, const uint64_t* offset) {
    uint64_t at = offset != nullptr ? *offset : 0;
    while (length > 0) {
        const ssize_t n = offset != nullptr ? ::pwrite(fd, bytes, length, static_cast<off_t>(at))
                                            : ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        at += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

const char* refusalWords(OutputRefusal refusal) {
    switch (refusal) {
        case OutputRefusal::NOT_A_FILE: return "a directory, device, FIFO or socket stands there";
        case OutputRefusal::LINK_REFUSED: return "a link there that protected_symlinks would not follow";
        case OutputRefusal::CLOSED: return "the file there may not be written";
        case OutputRefusal::NAMES_AN_INPUT: return "it names an input of the call";
        case OutputRefusal::NO_ROOM: return "no file can be created in its directory";
        case OutputRefusal::WRITE: return "a write failed";
        case OutputRefusal::PUBLISH: return "the file could not be given the name";
        default: return "";
    }
}

PublishedOutput::~PublishedOutput() {
    discard();
    settle();
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool PublishedOutput::open(const std::string& path) {
    path_ = path;
    if (!resolve(path)) return false;
    if (createUnnamed() || createNamed()) return true;
    refusal_ = OutputRefusal::NO_ROOM;
    return false;
}

// Follows links at the name as protected_symlinks would, until the name
// holds no link; what stands there then must be a file the caller may write,
// and no input of the call.
bool PublishedOutput::resolve(const std::string& path) {
    std::string next = path;
    int base = AT_FDCWD;
    for (int hop = 0; hop <= LINK_HOPS; ++hop) {
        std::string dir;
        splitPath(next, dir, leaf_);
        const int opened = ::openat(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (base != AT_FDCWD) ::close(base);
        if (opened < 0) {
            refusal_ = OutputRefusal::NO_ROOM;
            return false;
        }
        dirFd_ = opened;
        if (leaf_.empty() || leaf_ == "." || leaf_ == "..") {
            errno = EISDIR;
            refusal_ = OutputRefusal::NOT_A_FILE;
            return false;
        }
        struct stat at;
        if (::fstatat(dirFd_, leaf_.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            refusal_ = OutputRefusal::NO_ROOM;
            return false;
        }
        if (!S_ISLNK(at.st_mode)) return stand(at);
        if (!followable(dirFd_, at)) {
            errno = EACCES;
            refusal_ = OutputRefusal::LINK_REFUSED;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(dirFd_, leaf_.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            refusal_ = OutputRefusal::NO_ROOM;
            return false;
        }
        next.assign(target, static_cast<size_t>(n));
        base = dirFd_;
        dirFd_ = -1;
    }
    errno = ELOOP;
    refusal_ = OutputRefusal::NOT_A_FILE;
    return false;
}

// What stands at the resolved name: only a regular file the caller could
// have opened for writing is ever replaced, and never an input of the call.
bool PublishedOutput::stand(const struct stat& at) {
    if (!S_ISREG(at.st_mode)) {
        errno = S_ISDIR(at.st_mode) ? EISDIR : EEXIST;
        refusal_ = OutputRefusal::NOT_A_FILE;
        return false;
    }
    if (::faccessat(dirFd_, leaf_.c_str(), W_OK, AT_EACCESS) != 0) {
        refusal_ = OutputRefusal::CLOSED;
        return false;
    }
    if (OpenedInputs::holds(at)) {
        errno = EEXIST;
        refusal_ = OutputRefusal::NAMES_AN_INPUT;
        return false;
    }
    return true;
}

bool PublishedOutput::createUnnamed() {
    fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

// Closed to the caller alone from the start: a file open to others, even for
// a moment, lets them hold a descriptor to the bytes that later stand under
// the output's name.
bool PublishedOutput::createNamed() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = privateName(leaf_);
        const int fd = ::openat(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = fd;
            named_ = name;
            return true;
        }
        if (errno != EEXIST) break;
    }
    return false;
}

bool PublishedOutput::write(const void* data, size_t length) {
    if (!failed_ && !writeAll(fd_, static_cast<const unsigned char*>(data), length, nullptr)) failed_ = true;
    return !failed_;
}

bool PublishedOutput::writeAt(uint64_t offset, const void* data, size_t length) {
    if (!failed_ && !writeAll(fd_, static_cast<const unsigned char*>(data), length, &offset)) failed_ = true;
    return !failed_;
}

size_t PublishedOutput::readAt(uint64_t offset, void* data, size_t length) const {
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

// The unnamed file takes `name`: by its descriptor where the caller may
// (CAP_DAC_READ_SEARCH), else through /proc.
bool PublishedOutput::nameUnnamed(const std::string& name) {
    if (::linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    return ::linkat(AT_FDCWD, self, dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Where an unnamed file cannot be named (no /proc, no capability), its bytes
// go into a private named file, which then is published.
bool PublishedOutput::copyToNamed() {
    const int unnamed = fd_;
    fd_ = -1;
    if (!createNamed()) {
        fd_ = unnamed;
        return false;
    }
    constexpr size_t PIECE = 128 * 1024;
    auto* piece = static_cast<unsigned char*>(std::malloc(PIECE));
    bool copied = piece != nullptr;
    for (uint64_t at = 0; copied;) {
        const ssize_t n = ::pread(unnamed, piece, PIECE, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        copied = n > 0 && writeAll(fd_, piece, static_cast<size_t>(n), &at);
        at += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    std::free(piece);
    ::close(unnamed);
    return copied;
}

// A replaced regular file lends its bits only when the caller owns it: a
// file another user planted at the name, open to the world, would otherwise
// open the caller's bytes to that user.  Never setuid, setgid or sticky: the
// bytes under its name are new.  A named file gets what a new file would.
bool PublishedOutput::permissionBits() {
    struct stat old;
    if (::fstatat(dirFd_, leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        old.st_uid == ::geteuid())
        return ::fchmod(fd_, old.st_mode & 0777) == 0;
    if (!named_.empty()) return ::fchmod(fd_, newFileMode(dirFd_, leaf_)) == 0;
    return true;
}

bool PublishedOutput::publish(bool keepReplaced) {
    if (fd_ < 0 || failed_) {
        refusal_ = OutputRefusal::WRITE;
        return false;
    }
    // Decided by the file that stands there now, opened without following.
    struct stat now;
    const int there = ::openat(dirFd_, leaf_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool occupied = there >= 0;
    if (occupied) {
        const bool known = ::fstat(there, &now) == 0;
        ::close(there);
        if (!known || (!S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode))) {
            refusal_ = OutputRefusal::NOT_A_FILE;
            return false;
        }
        if (S_ISREG(now.st_mode) && OpenedInputs::holds(now)) {
            refusal_ = OutputRefusal::NAMES_AN_INPUT;
            return false;
        }
    }
    refusal_ = OutputRefusal::PUBLISH;
    if (!permissionBits()) return false;
    if (keepReplaced && occupied) {
        replaced_ = privateName(leaf_);
        if (::linkat(dirFd_, leaf_.c_str(), dirFd_, replaced_.c_str(), 0) != 0) {
            replaced_.clear();
            return false;
        }
    }
    bool named = !named_.empty();
    if (!named && !occupied && nameUnnamed(leaf_)) {
        published_ = true;
    } else {
        if (!named) {
            const std::string name = privateName(leaf_);
            named = nameUnnamed(name);
            if (named) named_ = name;
        }
        // A copy is a new file: the bits it should have are given again.
        if (!named && (!copyToNamed() || !permissionBits())) {
            settle();
            return false;
        }
        if (::renameat(dirFd_, named_.c_str(), dirFd_, leaf_.c_str()) != 0) {
            ::unlinkat(dirFd_, named_.c_str(), 0);
            named_.clear();
            settle();
            return false;
        }
        named_.clear();
        published_ = true;
    }
    struct stat mine;
    if (::fstat(fd_, &mine) == 0) publishedIno_ = mine.st_ino;
    refusal_ = OutputRefusal::NONE;
    return true;
}

void PublishedOutput::withdraw() {
    if (!published_) return;
    published_ = false;
    if (!replaced_.empty()) {
        ::renameat(dirFd_, replaced_.c_str(), dirFd_, leaf_.c_str());
        replaced_.clear();
        return;
    }
    struct stat st;
    if (::fstatat(dirFd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == publishedIno_)
        ::unlinkat(dirFd_, leaf_.c_str(), 0);
}

void PublishedOutput::settle() {
    if (dirFd_ >= 0 && !replaced_.empty()) ::unlinkat(dirFd_, replaced_.c_str(), 0);
    replaced_.clear();
}

void PublishedOutput::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (dirFd_ >= 0 && !named_.empty()) ::unlinkat(dirFd_, named_.c_str(), 0);
    named_.clear();
}

PublishedOutput* Publisher::add(const std::string& path, PublishedOutput*& failed) {
    failed = nullptr;
    if (path.empty()) return nullptr;
    if (count_ == MAX_OUTPUTS) return nullptr;
    PublishedOutput& out = outputs_[count_++];
    if (out.open(path)) return &out;
    failed = &out;
    return nullptr;
}

PublishedOutput* Publisher::find(const std::string& path) {
    for (unsigned i = 0; i < count_; ++i)
        if (outputs_[i].isOpen() && outputs_[i].path() == path) return &outputs_[i];
    return nullptr;
}

namespace {

// Every signal that can be held back is, while the outputs take their
// names: a handler or a default action that ends the process between two
// publications would leave the first new beside the second old.  Pending
// signals arrive once all are published, or all withdrawn.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        sigset_t all;
        ::sigfillset(&all);
        held_ = ::pthread_sigmask(SIG_BLOCK, &all, &before_) == 0;
    }
    ~SignalsHeld() {
        if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
    bool held_ = false;
};

}  // namespace

bool Publisher::publishAll(PublishedOutput*& failed) {
    failed = nullptr;
    const SignalsHeld held;
    unsigned open = 0;
    for (unsigned i = 0; i < count_; ++i) open += outputs_[i].isOpen() ? 1 : 0;
    unsigned done = 0;
    for (unsigned i = 0; i < count_; ++i) {
        if (!outputs_[i].isOpen()) continue;
        // Only an output that a later one may still withdraw keeps what it replaced.
        if (!outputs_[i].publish(done + 1 < open)) {
            failed = &outputs_[i];
            for (unsigned j = i; j-- > 0;) outputs_[j].withdraw();
            discardAll();
            return false;
        }
        ++done;
    }
    for (unsigned i = 0; i < count_; ++i) {
        outputs_[i].settle();
        outputs_[i].discard();
    }
    return true;
}

void Publisher::discardAll() {
    for (unsigned i = 0; i < count_; ++i) outputs_[i].discard();
}

}  // namespace tessel
