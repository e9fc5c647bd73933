// What a package file holds, field by field, for both layouts.  Nothing here
// trusts a length word: every field is placed only after checking that it
// lies inside the file, in 64-bit arithmetic that cannot wrap.
#ifndef TESSEL_TOOL_PACKAGE_MAP_H
#define TESSEL_TOOL_PACKAGE_MAP_H

#include "input_files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// The bytes of a regular file, read whole.
class FileBytes {
public:
    // Throws ToolError with the role's statuses, also when the file holds
    // more than `cap` bytes.
    FileBytes(const std::string& path, const InputRole& role, size_t cap = kLargestPackage);
    const unsigned char* data() const { return bytes_.data(); }
    uint64_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

struct Field {
    uint64_t offset;
    uint64_t size;
    std::string name;
    std::optional<uint32_t> value;  // for the header words and length words
};

enum class Fit {
    Exact,     // the fields end where the file ends
    Trailing,  // consistent, with bytes after the signature (readers accept them)
    Broken,    // a length word does not fit the file, or the signature length is impossible
};

struct LayoutReport {
    std::string name;  // "plain" or "certificate"
    Fit fit = Fit::Broken;
    std::string problem;  // why it is Broken
    uint64_t trailingBytes = 0;
    std::vector<Field> fields;  // the fields that lie inside the file, in file order
    std::optional<uint32_t> certificateSize, imageSize, signatureSize;
    // Set when the certificate lies wholly inside the file.
    std::optional<uint64_t> certificateOffset;
};

struct HeaderReport {
    std::optional<uint32_t> magic, crc, version, signType;
    // CRC-32 of byte 8 to the end, when the file reaches byte 8.
    std::optional<uint32_t> computedCrc;
};

struct PackageReport {
    uint64_t fileSize = 0;
    HeaderReport header;
    LayoutReport plain, certificate;
};

PackageReport inspectPackage(const unsigned char* data, uint64_t size);

// "SIGN_TYPE_DEV" for 0 and so on; "unknown" for any other value.
const char* signTypeName(uint32_t type);
// "exact", "trailing" or "broken".
const char* fitName(Fit fit);

}  // namespace tool

#endif
