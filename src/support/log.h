// Every diagnostic of the library goes through here to the system log.
#ifndef TESSEL_SUPPORT_LOG_H
#define TESSEL_SUPPORT_LOG_H

namespace tessel {

// Formats one line and sends it to syslog at LOG_ERR.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessel

#endif
