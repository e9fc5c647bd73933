#include "crc32/crc32.h"

#include "crc32/crc32_paths.h"

namespace tessel {

uint32_t crc32Extend(uint32_t crc, const unsigned char* data, size_t length) {
    // Chosen once per process; the choice depends only on the processor.
    static const auto core = crc32WideFoldingAvailable() ? crc32WideFolding
                             : crc32FoldingAvailable()   ? crc32Folding
                                                         : crc32Portable;
    return core(crc, data, length);
}

}  // namespace tessel
