// Every diagnostic of the library goes through here: to the system log, and
// to the caller's log hook when one is set.
#ifndef TESSEL_SUPPORT_LOG_H
#define TESSEL_SUPPORT_LOG_H

#include "tessel.h"

namespace tessel {

// Formats one line, escapes the control characters in it and sends it on:
// to syslog at LOG_ERR and, when set, to the log hook.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where every later line goes: see setLogHook in tessel.h.
void setLogRoute(LogHook hook, void* context, bool systemLogToo);

}  // namespace tessel

#endif
