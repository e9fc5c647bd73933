#include "input_files.h"

#include "outcome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tool {
namespace {

constexpr size_t kPiece = 64 << 10;

std::string sizeText(size_t bytes) {
    if (bytes % (size_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string notRegular(const InputRole& role, const std::string& path, mode_t mode) {
    return std::string(role.name) + " " + path + " is " + kindOf(mode) + ", not a regular file";
}

// Why the open failed: a socket cannot be opened at all, and is best called
// a socket.
[[noreturn]] void refuseUnopened(const InputRole& role, const std::string& path, int err) {
    if (err == ENOENT) throw ToolError(std::string(role.name) + " " + path + " does not exist", kInputMissingStatus);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw ToolError(notRegular(role, path, st.st_mode), kInputUnreadableStatus);
    throw ToolError(std::string(role.name) + " " + path + " cannot be read: " + systemError(err), kInputMissingStatus);
}

// The descriptor of a regular file, or -1 with errno set (EINVAL for any
// other kind of file, whose mode goes to `st`), `path` taken relative to
// `directory`.  O_NONBLOCK only for the open: reads of the file itself then
// wait for the disk as usual.
int openRegular(int directory, const std::string& path, int extraFlags, struct stat& st) {
    Fd fd(::openat(directory, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags));
    if (fd.get() < 0) return -1;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

}  // namespace

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

InputFile::InputFile(InputRole role, std::string path, Fd fd, const struct stat& opened)
    : role_(role), path_(std::move(path)), fd_(std::move(fd)), size_(static_cast<uint64_t>(opened.st_size)),
      modified_(opened.st_mtim), changed_(opened.st_ctim) {}

InputFile::InputFile(const InputRole& role, std::string path) : role_(role), path_(std::move(path)), size_(0) {
    struct stat st {};
    fd_ = Fd(openRegular(AT_FDCWD, path_, 0, st));
    if (fd_.get() < 0 && errno == EINVAL && !S_ISREG(st.st_mode))
        throw ToolError(notRegular(role_, path_, st.st_mode), kInputUnreadableStatus);
    if (fd_.get() < 0) refuseUnopened(role_, path_, errno);
    size_ = static_cast<uint64_t>(st.st_size);
    modified_ = st.st_mtim;
    changed_ = st.st_ctim;
}

std::optional<InputFile> InputFile::tryOpen(const std::string& path) { return tryOpenAt(AT_FDCWD, path, path); }

std::optional<InputFile> InputFile::tryOpenAt(int directory, const std::string& name, const std::string& shown) {
    struct stat st {};
    Fd fd(openRegular(directory, name, directory == AT_FDCWD ? 0 : O_NOFOLLOW, st));
    if (fd.get() < 0) return std::nullopt;
    return InputFile({"the file", EXIT_OTHER}, shown, std::move(fd), st);
}

bool InputFile::unchangedSinceOpened() const {
    struct stat now {};
    auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return ::fstat(fd_.get(), &now) == 0 && static_cast<uint64_t>(now.st_size) == size_ &&
           same(now.st_mtim, modified_) && same(now.st_ctim, changed_);
}

size_t InputFile::readInto(std::vector<unsigned char>& bytes, size_t from, size_t limit) {
    size_t got = from;
    while (got < limit) {
        ssize_t n = ::read(fd_.get(), bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError("cannot read " + path_ + ": " + systemError(errno), kInputUnreadableStatus);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got - from;
}

// The buffer starts small and grows as bytes arrive, never to a size the
// file claims; a PIN file fits the first buffer whole, so that no copy of
// it is left behind in freed memory.
std::vector<unsigned char> InputFile::readUpTo(size_t most) {
    std::vector<unsigned char> bytes(std::min(most, kPiece));
    size_t got = 0;
    for (;;) {
        got += readInto(bytes, got, bytes.size());
        if (got < bytes.size() || bytes.size() == most) break;
        bytes.resize(bytes.size() + std::min(most - bytes.size(), bytes.size()));
    }
    bytes.resize(got);
    return bytes;
}

std::vector<unsigned char> InputFile::readAll(size_t cap) {
    // One byte beyond the cap tells a file at the cap from a larger one.
    std::vector<unsigned char> bytes = readUpTo(cap + 1);
    if (bytes.size() > cap)
        throw ToolError(std::string(role_.name) + " " + path_ + " is larger than " + sizeText(cap) +
                            ", the most tessel reads of such a file",
                        role_.contentStatus);
    return bytes;
}

std::vector<unsigned char> InputFile::readPrefix(size_t limit) { return readUpTo(limit); }

bool InputFile::readPieces(const std::function<bool(const unsigned char*, size_t)>& piece) {
    std::vector<unsigned char> chunk(kPiece);
    try {
        for (;;) {
            const size_t n = readInto(chunk, 0, chunk.size());
            if (n == 0) return true;
            if (!piece(chunk.data(), n)) return false;
        }
    } catch (const ToolError&) {
        return false;
    }
}

void requireRegularInput(const InputRole& role, const std::string& path) { InputFile(role, path); }

std::optional<uint64_t> regularFileSize(const std::string& path) {
    std::optional<InputFile> file = InputFile::tryOpen(path);
    if (!file) return std::nullopt;
    return file->size();
}

std::optional<std::vector<unsigned char>> readPrefix(const std::string& path, size_t limit) {
    std::optional<InputFile> file = InputFile::tryOpen(path);
    if (!file) return std::nullopt;
    try {
        return file->readPrefix(limit);
    } catch (const ToolError&) {
        return std::nullopt;
    }
}

}  // namespace tool
