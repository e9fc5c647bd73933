#include "support/log_capture.h"

#include <dlfcn.h>
#include <syslog.h>

#include <atomic>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace testing_support {
namespace {

std::mutex& recordMutex() {
    static std::mutex m;
    return m;
}

std::vector<LogLine>& record() {
    static std::vector<LogLine> lines;
    return lines;
}

thread_local bool storing = false;
std::atomic<bool> forwarding{false};

using VsyslogFunction = void (*)(int, const char*, va_list);

void forward(int priority, const char* format, va_list args) {
    if (!forwarding) return;
    static const auto real = reinterpret_cast<VsyslogFunction>(::dlsym(RTLD_NEXT, "vsyslog"));
    if (real != nullptr) real(priority, format, args);
}

void store(int priority, const char* format, va_list args) {
    char text[8192];
    va_list again;
    va_copy(again, args);
    std::vsnprintf(text, sizeof text, format, args);
    forward(priority, format, again);
    va_end(again);
    struct Mark {
        Mark() { storing = true; }
        ~Mark() { storing = false; }
    } mark;
    std::lock_guard<std::mutex> lock(recordMutex());
    record().push_back(LogLine{priority, text});
}

}  // namespace

bool storingLogLine() { return storing; }

void forwardToSystemLog(bool on) { forwarding = on; }

LogCapture::LogCapture() { clear(); }

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(recordMutex());
    record().clear();
}

std::vector<LogLine> LogCapture::entries() const {
    std::lock_guard<std::mutex> lock(recordMutex());
    return record();
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const LogLine& l : entries()) out.push_back(l.text);
    return out;
}

std::vector<std::string> substituted(std::vector<std::string> lines,
                                     const std::vector<std::pair<std::string, std::string>>& names) {
    for (std::string& line : lines)
        for (const auto& [from, to] : names)
            for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
    return lines;
}

}  // namespace testing_support

// These take the place of the C library's: the test binary's definitions come
// first in symbol lookup, also for calls made inside libtessel.so.
extern "C" {

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    testing_support::store(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char* format, va_list args) { testing_support::store(priority, format, args); }

void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    testing_support::store(priority, format, args);
    va_end(args);
}

}
