#include "container/crc32.h"

#include "container/crc32_paths.h"
#include "tessel.h"

namespace tessel {

uint32_t crc32Extend(uint32_t crc, const unsigned char* data, size_t length) {
    // Chosen once per process; the choice depends only on the processor.
    static const auto core = crc32WideFoldingAvailable() ? crc32WideFolding
                             : crc32FoldingAvailable()   ? crc32Folding
                                                         : crc32Portable;
    return core(crc, data, length);
}

}  // namespace tessel

unsigned int crc32Buf(char* data, unsigned int length) {
    if (length == 0) return 0;
    return tessel::crc32Extend(0, reinterpret_cast<const unsigned char*>(data), length);
}
