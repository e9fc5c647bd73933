#include "support/file_access.h"

#include <fcntl.h>
#include <unistd.h>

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
    return Opened::Ready;
}

}  // namespace tessel
