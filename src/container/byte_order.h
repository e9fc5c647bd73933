// Little-endian words at any byte offset, whatever the host's byte order.
#ifndef TESSEL_CONTAINER_BYTE_ORDER_H
#define TESSEL_CONTAINER_BYTE_ORDER_H

#include <cstdint>

#include "container/layout.h"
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


inline void storeHeader(unsigned char* p, const PackageHeader& h) {
    storeLe32(p + MAGIC_AT, h.magic);
    storeLe32(p + CRC_AT, h.crc);
    storeLe32(p + VERSION_AT, h.version);
    storeLe32(p + TYPE_AT, h.signType);
}

inline PackageHeader loadHeader(const unsigned char* p) {
    return PackageHeader{loadLe32(p + MAGIC_AT), loadLe32(p + CRC_AT), loadLe32(p + VERSION_AT),
                         static_cast<SignType>(loadLe32(p + TYPE_AT))};
}

}  // namespace tessel

#endif
