// Little-endian words at any byte offset, whatever the host's byte order.
#ifndef TESSEL_CONTAINER_BYTE_ORDER_H
#define TESSEL_CONTAINER_BYTE_ORDER_H

#include <cstdint>

#include "tessel.h"

namespace tessel {

inline uint32_t loadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void storeLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

constexpr uint32_t HEADER_SIZE = 16;

inline void storeHeader(unsigned char* p, const PackageHeader& h) {
    storeLe32(p, h.magic);
    storeLe32(p + 4, h.crc);
    storeLe32(p + 8, h.version);
    storeLe32(p + 12, h.signType);
}

inline PackageHeader loadHeader(const unsigned char* p) {
    return PackageHeader{loadLe32(p), loadLe32(p + 4), loadLe32(p + 8), static_cast<SignType>(loadLe32(p + 12))};
}

}  // namespace tessel

#endif
