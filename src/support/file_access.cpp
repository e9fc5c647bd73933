#include "support/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessel {

namespace {

bool isStream(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

}  // namespace

Opened openInput(const char* path, FilePtr& file) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return Opened::Failed;
    if (isStream(st.st_mode)) return Opened::NotRegular;
    // Non-blocking and without a controlling terminal in case the name was
    // swapped for a FIFO or device since the stat; fstat then says what it is.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Opened::Failed;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Opened::NotRegular;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* stream = ::fdopen(fd, "r");
    if (stream == nullptr) {
        ::close(fd);
        return Opened::Failed;
    }
    file.reset(stream);
    OpenedInputs::note(fd);
    return Opened::Ready;
}

Opened reopenInput(int fd, FilePtr& file) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return Opened::Failed;
    if (!S_ISREG(st.st_mode)) return Opened::NotRegular;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Opened::Failed;
    FILE* stream = ::fdopen(copy, "r");
    if (stream == nullptr) {
        ::close(copy);
        return Opened::Failed;
    }
    file.reset(stream);
    if (std::fseek(stream, 0, SEEK_SET) != 0) return Opened::Failed;
    OpenedInputs::note(copy);
    return Opened::Ready;
}

namespace {

thread_local OpenedInputs* currentInputs = nullptr;

}  // namespace

OpenedInputs::OpenedInputs() noexcept : outermost_(currentInputs == nullptr) {
    if (outermost_) currentInputs = this;
}

OpenedInputs::~OpenedInputs() {
    if (outermost_) currentInputs = nullptr;
}

void OpenedInputs::note(int fd) noexcept {
    OpenedInputs* scope = currentInputs;
    struct stat st;
    if (scope == nullptr) return;
    if (::fstat(fd, &st) != 0 || scope->count_ == CAPACITY) {
        scope->overflowed_ = true;
        return;
    }
    if (holds(st)) return;
    scope->files_[scope->count_++] = Identity{st.st_dev, st.st_ino};
}

bool OpenedInputs::holds(const struct stat& st) noexcept {
    const OpenedInputs* scope = currentInputs;
    if (scope == nullptr) return false;
    if (scope->overflowed_) return true;
    for (unsigned i = 0; i < scope->count_; ++i)
        if (scope->files_[i].dev == st.st_dev && scope->files_[i].ino == st.st_ino) return true;
    return false;
}

bool OpenedInputs::holdsFile(int fd) noexcept {
    struct stat st;
    return ::fstat(fd, &st) != 0 || holds(st);
}

FILE* openOutputByName(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    if (OpenedInputs::holdsFile(fd)) {
        ::close(fd);
        errno = EEXIST;
        return nullptr;
    }
    struct stat st;
    FILE* stream = nullptr;
    // Only a regular file has bytes to cut; a device or FIFO is written as it is.
    if (::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0)) stream = ::fdopen(fd, "w");
    if (stream == nullptr) ::close(fd);
    return stream;
}

}  // namespace tessel
