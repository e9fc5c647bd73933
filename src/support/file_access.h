// File facts and the one way the library opens a file it reads.
#ifndef TESSEL_SUPPORT_FILE_ACCESS_H
#define TESSEL_SUPPORT_FILE_ACCESS_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/owned.h"

namespace tessel {

// The full size of the file at `path`, without opening it.
inline bool querySize(const std::string& path, uint64_t& size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

enum class Opened {
    Failed,      // the file cannot be opened (missing, no permission, a socket)
    NotRegular,  // a directory, FIFO or device: there, but nothing to read
    Ready,       // a regular file, open for reading
};

// Opens the file at `path` for reading, following links, only when it is a
// regular file.  A FIFO would block the caller until a writer comes, and a
// device can deliver endless bytes or act on being opened, so neither is
// ever opened; callers treat NotRegular as a file that yields no data.
Opened openInput(const char* path, FilePtr& file);
inline Opened openInput(const std::string& path, FilePtr& file) { return openInput(path.c_str(), file); }

// Opens the file already open at `fd` once more for reading from its start,
// as openInput would open it by name.
Opened reopenInput(int fd, FilePtr& file);

// The files one call has opened to read, each by its device and inode as
// the descriptor read showed them.  An output is refused when the file it
// would write is one of them: compared by the descriptors themselves, no
// link swapped between a check by name and the write can steer an output
// onto an input.  The outermost scope on a thread collects every file
// openInput opens on that thread while it lives; scopes within it add to it.
class OpenedInputs {
public:
    OpenedInputs() noexcept;
    ~OpenedInputs();
    OpenedInputs(const OpenedInputs&) = delete;
    OpenedInputs& operator=(const OpenedInputs&) = delete;

    // Notes the file open at `fd` in the thread's scope, when there is one.
    static void note(int fd) noexcept;
    // True when the thread's scope holds the file that `st` describes.  A
    // scope that could not note every file holds every file: an output is
    // then refused rather than let onto an input unseen.
    static bool holds(const struct stat& st) noexcept;
    // holds() for the file open at `fd`; true when it cannot be told.
    static bool holdsFile(int fd) noexcept;

private:
    static constexpr unsigned CAPACITY = 64;
    struct Identity {
        dev_t dev;
        ino_t ino;
    };
    Identity files_[CAPACITY];
    unsigned count_ = 0;
    bool overflowed_ = false;
    bool outermost_ = false;
};

// Opens `path` to write it as a format's own step does ("created or
// truncated"), but truncates only once the descriptor is known to be no
// input of the call: the file a link at `path` led to when it was opened is
// the file compared, and nothing of it is lost when it is refused.  Null
// (errno EEXIST for an input) when the file cannot be had.
FILE* openOutputByName(const std::string& path);

// The size of a file already opened, by its descriptor: a name swapped after
// the open changes nothing.  False when it cannot be had.
inline bool openedSize(FILE* file, uint64_t& size) {
    struct stat st;
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || st.st_size < 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace tessel

#endif
