#include "detached.h"

#include "files.h"
#include "outcome.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tool {
void writeSyncedFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw ToolError("cannot create " + path + ": " + systemError(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ToolError("cannot write " + path + ": " + systemError(errno));
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw ToolError("cannot write " + path + ": " + systemError(errno));
}

}  // namespace tool
