// Portable CRC-32: slicing by sixteen over tables built by the compiler.
#include <array>

#include "crc32/crc32_paths.h"

namespace tessel {
namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320u;
constexpr int SLICES = 16;

using Tables = std::array<std::array<uint32_t, 256>, SLICES>;

// Table 0 is the classic byte-at-a-time table.  Table s gives the effect of a
// byte that still has s bytes after it in the step, so one step folds in
// sixteen bytes with sixteen independent lookups.
constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t k = 0; k < 256; ++k) {
        uint32_t v = k;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1u) ? (v >> 1) ^ POLYNOMIAL : v >> 1;
        t[0][k] = v;
    }
    for (int s = 1; s < SLICES; ++s)
        for (uint32_t k = 0; k < 256; ++k) t[s][k] = (t[s - 1][k] >> 8) ^ t[0][t[s - 1][k] & 0xFFu];
    return t;
}

constexpr Tables TABLES = makeTables();
static_assert(TABLES[0][1] == 0x77073096u && TABLES[0][255] == 0x2D02EF8Du, "byte table");

// Assembled byte by byte, so the step reads the same on any byte order and at
// any alignment; compilers turn it into one load where that is allowed.
inline uint32_t loadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The step is bound by its sixteen table loads.  Only the first four depend on
// the register, so the twelve others are summed in a tree of their own and can
// run ahead of it; and the last four bytes come from one word, which trades
// four byte loads for a few shifts.
inline uint32_t step16(uint32_t reg, const unsigned char* p) {
    uint32_t tail = loadLe32(p + 12);
    uint32_t ahead = ((TABLES[11][p[4]] ^ TABLES[10][p[5]]) ^ (TABLES[9][p[6]] ^ TABLES[8][p[7]])) ^
                     ((TABLES[7][p[8]] ^ TABLES[6][p[9]]) ^ (TABLES[5][p[10]] ^ TABLES[4][p[11]])) ^
                     ((TABLES[3][tail & 0xFFu] ^ TABLES[2][(tail >> 8) & 0xFFu]) ^
                      (TABLES[1][(tail >> 16) & 0xFFu] ^ TABLES[0][tail >> 24]));
    uint32_t w = reg ^ loadLe32(p);
    return ahead ^ ((TABLES[15][w & 0xFFu] ^ TABLES[14][(w >> 8) & 0xFFu]) ^
                    (TABLES[13][(w >> 16) & 0xFFu] ^ TABLES[12][w >> 24]));
}

}  // namespace

uint32_t crc32Portable(uint32_t crc, const unsigned char* data, size_t length) {
    uint32_t reg = ~crc;
    for (; length >= SLICES; data += SLICES, length -= SLICES) reg = step16(reg, data);
    for (; length > 0; ++data, --length) reg = TABLES[0][(reg ^ *data) & 0xFFu] ^ (reg >> 8);
    return ~reg;
}

}  // namespace tessel
