// SHA-256 of a file, for reports that name exactly which bytes were used.
#ifndef TESSEL_TOOL_DIGEST_H
#define TESSEL_TOOL_DIGEST_H

#include <optional>
#include <string>

namespace tool {

// Lower-case hex SHA-256 of the file's contents, or nothing when it cannot
// be read.
std::optional<std::string> sha256OfFile(const std::string& path);

}  // namespace tool

#endif
