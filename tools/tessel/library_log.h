// -v: the library's log lines on standard error as well as in the system
// log.  syslog copies them there itself (LOG_PERROR), raw, and they carry
// file names, so while the copy is on, standard error runs through a pipe
// whose reader escapes every line the way the tool's own lines are escaped.
#ifndef TESSEL_TOOL_LIBRARY_LOG_H
#define TESSEL_TOOL_LIBRARY_LOG_H

#include <thread>

#include "files.h"

namespace tool {

class LibraryLogCopy {
public:
    LibraryLogCopy();   // throws ToolError
    ~LibraryLogCopy();  // every line written so far has reached standard error
    LibraryLogCopy(const LibraryLogCopy&) = delete;
    LibraryLogCopy& operator=(const LibraryLogCopy&) = delete;

private:
    Fd realStderr_;
    std::thread reader_;
};

}  // namespace tool

#endif
