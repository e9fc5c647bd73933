#include "container/crc32.h"

#include <array>

#include "tessel.h"

namespace tessel {
namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320u;
constexpr int SLICES = 8;

using Tables = std::array<std::array<uint32_t, 256>, SLICES>;

// Table 0 is the classic byte-at-a-time table; table k advances a byte that
// sits k positions further back, so eight bytes fold in with eight lookups.
constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t k = 0; k < 256; ++k) {
        uint32_t v = k;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1u) ? (v >> 1) ^ POLYNOMIAL : v >> 1;
        t[0][k] = v;
    }
    for (uint32_t k = 0; k < 256; ++k)
        for (int s = 1; s < SLICES; ++s) t[s][k] = (t[s - 1][k] >> 8) ^ t[0][t[s - 1][k] & 0xFFu];
    return t;
}

constexpr Tables TABLES = makeTables();

inline uint32_t stepByte(uint32_t reg, unsigned char b) { return TABLES[0][(reg ^ b) & 0xFFu] ^ (reg >> 8); }

}  // namespace

uint32_t crc32Extend(uint32_t crc, const unsigned char* data, size_t length) {
    uint32_t reg = ~crc;
    for (; length >= SLICES; data += SLICES, length -= SLICES) {
        // Assembled byte by byte, so the loop reads the same on any byte order
        // and at any alignment.
        uint32_t lo = reg ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                             uint32_t(data[3]) << 24);
        reg = TABLES[7][lo & 0xFFu] ^ TABLES[6][(lo >> 8) & 0xFFu] ^ TABLES[5][(lo >> 16) & 0xFFu] ^
              TABLES[4][lo >> 24] ^ TABLES[3][data[4]] ^ TABLES[2][data[5]] ^ TABLES[1][data[6]] ^
              TABLES[0][data[7]];
    }
    for (; length > 0; ++data, --length) reg = stepByte(reg, *data);
    return ~reg;
}

}  // namespace tessel

unsigned int crc32Buf(char* data, unsigned int length) {
    if (length == 0) return 0;
    return tessel::crc32Extend(0, reinterpret_cast<const unsigned char*>(data), length);
}
