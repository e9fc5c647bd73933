// The one CRC-32 core behind ::crc32Buf and Buffer::crc32Buf.
#ifndef TESSEL_CRC32_CRC32_H
#define TESSEL_CRC32_CRC32_H

#include <cstddef>
#include <cstdint>

namespace tessel {

// Extends a CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) over more
// bytes, zlib style: start from 0, feed the pieces in order, and the value
// after the last piece is the CRC of all of them.
uint32_t crc32Extend(uint32_t crc, const unsigned char* data, size_t length);

}  // namespace tessel

#endif
