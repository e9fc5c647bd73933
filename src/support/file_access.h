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
