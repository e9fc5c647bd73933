// The container's geometry, described once for both engines and layouts:
//
//   header (16) | cert_size | certificate | package_size | image | sign_len | signature
//
// The plain layout is the certificate layout without its certificate segment.
// Every word is 4 bytes, little-endian, at any offset.  The signature covers
// byte 8 up to the end of the image; the CRC-32 byte 8 up to the end of the
// file.
#ifndef TESSEL_CONTAINER_LAYOUT_H
#define TESSEL_CONTAINER_LAYOUT_H

#include <cstdint>

#include "tessel.h"

namespace tessel {

constexpr uint32_t HEADER_SIZE = 16;
constexpr uint32_t WORD_SIZE = 4;
// Header fields.
constexpr uint32_t MAGIC_AT = 0;
constexpr uint32_t CRC_AT = 4;
constexpr uint32_t VERSION_AT = 8;
constexpr uint32_t TYPE_AT = 12;
// Where the checksummed and the signed bytes begin: the version field.
constexpr uint32_t COVERED_START = VERSION_AT;

// Containers stay below 2^31 bytes: the signature primitives take the covered
// range as a signed 32-bit length, and the streaming engine's offsets reach
// the stream as signed values.
constexpr uint64_t CONTAINER_LIMIT = 0x7FFFFFFFu;

// Verification reads no more of the certificate slot than its first MiB,
// and takes no more than its first 16 certificates: a package cannot make it
// hold or parse more, however long its slot.  A certificate beyond either
// is not seen.
constexpr uint32_t CERT_SLOT_READ_LIMIT = 1u << 20;
constexpr int CERT_SLOT_CERTIFICATES = 16;

// The fields of one container, placed by its payload lengths.  Lengths are
// learnt in order (the certificate's, then the image's), and every offset is
// used only once the lengths before it have passed their bounds check, so the
// sums never wrap.  The engines place containers in 32 bits, below
// CONTAINER_LIMIT; a reader that describes any file, however large, places
// them in 64 bits (LayoutOf<uint64_t>).
template <class Offset>
struct LayoutOf {
    bool withCertificate;
    uint32_t certLen = 0;
    uint32_t imageLen = 0;

    static LayoutOf plain() { return LayoutOf{false}; }
    static LayoutOf certificate() { return LayoutOf{true}; }

    Offset certSizeAt() const { return HEADER_SIZE; }
    Offset certAt() const { return certSizeAt() + WORD_SIZE; }
    Offset packageSizeAt() const { return withCertificate ? certAt() + certLen : Offset{HEADER_SIZE}; }
    Offset imageAt() const { return packageSizeAt() + WORD_SIZE; }
    Offset signLenAt() const { return imageAt() + imageLen; }
    Offset signatureAt() const { return signLenAt() + WORD_SIZE; }
    Offset coveredLength() const { return signLenAt() - COVERED_START; }
    Offset end(uint32_t sigLen) const { return signatureAt() + sigLen; }

    // Bytes the container adds to its payloads, with the largest signature.
    uint64_t overhead() const { return HEADER_SIZE + WORD_SIZE * (withCertificate ? 3 : 2) + SIGNATURE_MAX; }
    // True when payloads of this total size make a container within the
    // limit, even with the largest signature.  64-bit, so nothing wraps.
    bool fits(uint64_t payloads) const { return payloads + overhead() <= CONTAINER_LIMIT; }
};

using Layout = LayoutOf<uint32_t>;

}  // namespace tessel

#endif
