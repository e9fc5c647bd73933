#include "support/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tessel {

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
        syslog(LOG_ERR, "%s", small);
        return;
    }
    try {
        std::string line(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(&line[0], line.size(), format, again);
        va_end(again);
        syslog(LOG_ERR, "%s", line.c_str());
    } catch (...) {
        va_end(again);
        syslog(LOG_ERR, "%s", small);  // the truncated line beats none
    }
}

}  // namespace tessel
