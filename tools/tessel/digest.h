// SHA-256 of files and of bytes, for reports that name exactly which bytes
// (and which keys) were used.
#ifndef TESSEL_TOOL_DIGEST_H
#define TESSEL_TOOL_DIGEST_H

#include <cstddef>
#include <optional>
#include <string>

namespace tool {

class InputFile;

// Lower-case hex SHA-256 of the file's contents, or nothing when it cannot
// be read.
std::optional<std::string> sha256OfFile(const std::string& path);
// The same for a file already open, read from its current position.
std::optional<std::string> sha256OfFile(InputFile& file);
// The same, and nothing when the file was written since it was opened: a
// report that opened it before the library read it then hashes the bytes
// the library read.
std::optional<std::string> sha256OfUnchangedFile(InputFile& file);
// Lower-case hex SHA-256 of `size` bytes at `data`.
std::string sha256Of(const unsigned char* data, size_t size);
// Lower-case hex of `size` bytes.
std::string hexOf(const unsigned char* data, size_t size);

}  // namespace tool

#endif
