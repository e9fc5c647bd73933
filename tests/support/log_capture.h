// What the library sends to the system log, as the tests see it: the test
// binaries define syslog themselves, so every line lands here instead.
#ifndef TESSEL_TESTS_LOG_CAPTURE_H
#define TESSEL_TESTS_LOG_CAPTURE_H

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct LogLine {
    int priority;
    std::string text;
};

// Clears the record on construction; lines() gives what arrived since, in order.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    std::vector<LogLine> entries() const;
    void clear();
};

// True while the calling thread is storing a line: a test that makes
// allocations fail leaves the record's own allocations alone.
bool storingLogLine();

// While on, every line stored is also handed to the C library's own vsyslog,
// which sends it to the system log's socket: for a test that reads the
// datagrams themselves.
void forwardToSystemLog(bool on);

// `lines` with every placeholder of `names` ("{image}") replaced by its text:
// expected lines written once for the paths of any call.
std::vector<std::string> substituted(std::vector<std::string> lines,
                                     const std::vector<std::pair<std::string, std::string>>& names);

}  // namespace testing_support

#endif
