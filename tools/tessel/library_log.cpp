#include "library_log.h"

#include "outcome.h"

#include <tessel.h>

namespace tool {
namespace {

void copyToStandardError(void*, const char* line) { printLogLine(line); }

}  // namespace

LibraryLogCopy::LibraryLogCopy() { setLogHook(copyToStandardError, nullptr, true); }

LibraryLogCopy::~LibraryLogCopy() { setLogHook(nullptr, nullptr, false); }

}  // namespace tool
