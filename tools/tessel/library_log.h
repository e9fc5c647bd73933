// -v: the library's log lines on standard error as well as in the system
// log, handed over by the library's log hook, already escaped.
#ifndef TESSEL_TOOL_LIBRARY_LOG_H
#define TESSEL_TOOL_LIBRARY_LOG_H

namespace tool {

// While one exists, every library line is also printed on standard error.
class LibraryLogCopy {
public:
    LibraryLogCopy();
    ~LibraryLogCopy();
    LibraryLogCopy(const LibraryLogCopy&) = delete;
    LibraryLogCopy& operator=(const LibraryLogCopy&) = delete;
};

}  // namespace tool

#endif
