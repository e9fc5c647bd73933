// The name of a streaming call's temporary file.
#ifndef TESSEL_STREAM_TEMPORARY_NAME_H
#define TESSEL_STREAM_TEMPORARY_NAME_H

#include <string>

namespace tessel {

// `path`, a dot and the calling thread's identifier, so that concurrent calls
// in one process never meet on a file.  Throws std::bad_alloc when the name
// cannot be made: the engines call it inside their guard, so that a failed
// allocation is RC_NO_MEMORY and not a temporary file that cannot be created.
std::string temporaryName(const std::string& path);

}  // namespace tessel

#endif
