// The exported CRC-32 over memory: the one core, started afresh.
#include "crc32/crc32.h"
#include "tessel.h"

unsigned int crc32Buf(char* data, unsigned int length) {
    if (length == 0) return 0;
    return tessel::crc32Extend(0, reinterpret_cast<const unsigned char*>(data), length);
}
