// Signing by an external signer, in two steps: `sign --detached` writes the
// unsigned package (the library's makeUnsignedPackage) and the DigestInfo to
// be signed (the library's sha1DigestInfo), `attach` completes it (the
// library's attachSignature).
#ifndef TESSEL_TOOL_DETACHED_H
#define TESSEL_TOOL_DETACHED_H

#include "ossl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// Writes `bytes` to a new file at `path` (mode 0600) and syncs it.
// Throws ToolError.
void writeSyncedFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace tool

#endif
