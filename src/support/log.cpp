#include "support/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "support/escape.h"
#include "tessel.h"

namespace tessel {
namespace {

struct LogRoute {
    LogHook hook = nullptr;
    void* context = nullptr;
    bool systemLogToo = true;
};

std::mutex& routeMutex() {
    static std::mutex m;
    return m;
}

LogRoute& route() {
    static LogRoute r;
    return r;
}

LogRoute currentRoute() {
    std::lock_guard<std::mutex> lock(routeMutex());
    return route();
}

// One finished line, escaped, without its line end: to the hook, and to the
// system log with the line end the system log has always been given.
void deliver(const char* line, bool hadLineEnd) {
    const LogRoute r = currentRoute();
    if (r.hook != nullptr) r.hook(r.context, line);
    if (r.hook != nullptr && !r.systemLogToo) return;
    if (hadLineEnd)
        syslog(LOG_ERR, "%s\n", line);
    else
        syslog(LOG_ERR, "%s", line);
}

// A file name or certificate name inside the line could start a line of
// its own: the whole line is escaped, which leaves a clean one as it is.
void escapeAndDeliver(std::string_view formatted) {
    const bool hadLineEnd = !formatted.empty() && formatted.back() == '\n';
    if (hadLineEnd) formatted.remove_suffix(1);
    char small[1024];
    const size_t needed = escapeInto(formatted, small, sizeof small);
    if (needed < sizeof small) return deliver(small, hadLineEnd);
    try {
        std::string line = escapedText(formatted);
        deliver(line.c_str(), hadLineEnd);
    } catch (...) {
        deliver(small, hadLineEnd);  // the truncated line beats none
    }
}

}  // namespace

void logError(const char* format, ...) {
    // Formatting here, and handing syslog a plain "%s", keeps a path that
    // holds '%' from being read as a conversion by syslog itself.
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        va_end(again);
        escapeAndDeliver(std::string_view(small, static_cast<size_t>(needed)));
        return;
    }
    try {
        std::string line(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(&line[0], line.size(), format, again);
        va_end(again);
        line.resize(static_cast<size_t>(needed));
        escapeAndDeliver(line);
    } catch (...) {
        va_end(again);
        escapeAndDeliver(std::string_view(small, sizeof small - 1));
    }
}

void setLogRoute(LogHook hook, void* context, bool systemLogToo) {
    std::lock_guard<std::mutex> lock(routeMutex());
    route() = LogRoute{hook, context, systemLogToo};
}

}  // namespace tessel
