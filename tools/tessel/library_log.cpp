#include "library_log.h"

#include "files.h"
#include "outcome.h"
#include "text.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tool {
namespace {

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // standard error is gone: nothing to tell anyone
        done += static_cast<size_t>(n);
    }
}

// Reads until every writer has closed the pipe; a line is escaped only when
// it is complete, so that an escape sequence split between two reads is
// still caught.
void copyEscaped(int from, int to) {
    Fd in(from);
    std::string pending;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            writeAll(to, escapeForTerminal(std::string_view(pending).substr(0, end)) + "\n");
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) writeAll(to, escapeForTerminal(pending) + "\n");
}

}  // namespace

LibraryLogCopy::LibraryLogCopy() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ToolError("cannot copy the library's log: " + systemError(errno));
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    Fd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (saved.get() < 0 || ::dup2(writeEnd.get(), STDERR_FILENO) < 0)
        throw ToolError("cannot copy the library's log: " + systemError(errno));
    realStderr_ = std::move(saved);
    reader_ = std::thread(copyEscaped, readEnd.release(), realStderr_.get());
    ::openlog("tessel", LOG_PERROR, LOG_USER);
}

LibraryLogCopy::~LibraryLogCopy() {
    ::closelog();
    std::fflush(stderr);
    // The last write end closes: the reader sees the end of the pipe.
    ::dup2(realStderr_.get(), STDERR_FILENO);
    reader_.join();
}

}  // namespace tool
