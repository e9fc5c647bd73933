// Signing by an external signer, in two steps: `sign --detached` writes the
// unsigned package and the DigestInfo to be signed, `attach` completes it.
//
// The unsigned package is the container as `sign` would write it, up to and
// including its sign_len word, which holds 0; no signature follows, and the
// CRC-32 in the header covers byte 8 to the end of these bytes.  A reader of
// signed packages refuses it (a sign_len of 0 is no signature), and its
// layout follows from its length words: a certificate-layout one can never
// be read as the plain layout, nor the other way round.
#ifndef TESSEL_TOOL_DETACHED_H
#define TESSEL_TOOL_DETACHED_H

#include "ossl.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

constexpr size_t kSha1Length = 20;

// Where the parts of an unsigned package lie.
struct UnsignedParts {
    bool certificateLayout = false;
    uint32_t type = 0;
    uint64_t certificateOffset = 0, certificateSize = 0;
    uint64_t imageOffset = 0, imageSize = 0;
    uint64_t signLenOffset = 0;  // the covered range is byte 8 up to here
};

// The parts, or why the bytes are no unsigned package (a phrase).
struct UnsignedReading {
    std::optional<UnsignedParts> parts;
    std::string problem;
};
UnsignedReading readUnsigned(const unsigned char* data, uint64_t size);

// The unsigned form of the signed package `signedBytes` of the given layout
// (as the library wrote it), or nothing when the bytes do not fit it.
std::optional<std::vector<unsigned char>> unsignedFormOf(const std::vector<unsigned char>& signedBytes,
                                                         bool certificateLayout);

// SHA-1 of `size` bytes.
std::vector<unsigned char> sha1Of(const unsigned char* data, size_t size);
// The DER DigestInfo of a SHA-1 digest, which a PKCS #1 v1.5 signer pads and
// signs as it is (35 bytes).
std::vector<unsigned char> sha1DigestInfo(const std::vector<unsigned char>& digest);
// True when the library's signature check accepts `sig` over the covered
// bytes under the RSA public key `key`.
bool libraryVerifies(const unsigned char* covered, uint64_t coveredSize, const unsigned char* sig, uint64_t sigSize,
                     EVP_PKEY* key);

// True when the signed package at `path`, read in the given layout, is
// exact, its CRC-32 holds, and its signature verifies with `key`.
bool packageVerifiesWithKey(const std::string& path, bool certificateLayout, EVP_PKEY* key);

// Writes `bytes` to a new file at `path` (mode 0600) and syncs it.
// Throws ToolError.
void writeSyncedFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace tool

#endif
