// Signing by an external signer, in two steps: `sign --detached` writes the
// unsigned package (the library's makeUnsignedPackage) and the DigestInfo to
// be signed, `attach` completes it (the library's attachSignature).
#ifndef TESSEL_TOOL_DETACHED_H
#define TESSEL_TOOL_DETACHED_H

#include "ossl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

constexpr size_t kSha1Length = 20;

// The DER DigestInfo of a SHA-1 digest, which a PKCS #1 v1.5 signer pads and
// signs as it is (35 bytes).
std::vector<unsigned char> sha1DigestInfo(const std::vector<unsigned char>& digest);
// True when `bytes` are a SHA-1 DigestInfo, as sha1DigestInfo makes them.
bool isSha1DigestInfo(const std::vector<unsigned char>& bytes);
// Writes `bytes` to a new file at `path` (mode 0600) and syncs it.
// Throws ToolError.
void writeSyncedFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace tool

#endif
