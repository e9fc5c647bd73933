// What a package file holds, as the library's inspection reads it, and the
// whole-file reads the commands that need every byte use.
#ifndef TESSEL_TOOL_PACKAGE_MAP_H
#define TESSEL_TOOL_PACKAGE_MAP_H

#include "input_files.h"

#include <tessel.h>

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

// The library's reading of the package at `path`; throws ToolError with the
// role's statuses when the file cannot be opened or read.
PackageInspection inspectFile(const std::string& path, const InputRole& role);
// The library's reading of `size` bytes at `data`.
PackageInspection inspectBytes(const unsigned char* data, uint64_t size);

// True when the file at `path`, whose first bytes are `start`, is a package
// by the library's reading: the whole header with the magic, and a layout
// whose length words fit the file, signed or still unsigned.  Only a file
// that starts as a package is read further; one that cannot be read is none.
bool holdsPackage(const std::string& path, const std::vector<unsigned char>& start);
// True when `layout` is whole but for its signature: sign_len 0, as
// 'tessel sign --detached' leaves it.
bool unsignedLayout(const LayoutInspection& layout);

// The field of `layout` called `name`, or null when the file does not reach it.
const PackageField* fieldNamed(const LayoutInspection& layout, const std::string& name);
// "plain" or "certificate".
const char* layoutName(const LayoutInspection& layout);

// "SIGN_TYPE_DEV" for 0 and so on; "unknown" for any other value.
const char* signTypeName(uint32_t type);
// "exact", "trailing" or "broken".
const char* fitName(LayoutFit fit);

}  // namespace tool

#endif
