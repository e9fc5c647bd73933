// Why an output could not be written, in the system's words, for a
// refusal that names the user's path rather than the tool's private one.
#ifndef TESSEL_TOOL_WRITE_FAILURE_H
#define TESSEL_TOOL_WRITE_FAILURE_H

#include <cstdint>
#include <string>

namespace tool {

// ": No space left on device" when the file system that holds `path` has no
// room for `needed` bytes (or no free inode), ": File too large" when the
// file-size limit is below `needed`, ": Read-only file system" on a
// read-only mount; nothing when none of them explains the failure.  The
// writer cleans up after itself, so the room is judged against what the
// output needs, not against what is free at the moment of failure.
std::string writeFailureReason(const std::string& path, uint64_t needed);

}  // namespace tool

#endif
