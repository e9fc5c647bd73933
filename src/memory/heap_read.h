// The in-memory engine's whole-file read, piece by piece.
#ifndef TESSEL_MEMORY_HEAP_READ_H
#define TESSEL_MEMORY_HEAP_READ_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/function_ref.h"

namespace tessel {

// Sees each piece of a file once it is in the block.
using PieceObserver = FunctionRef<void(const unsigned char* data, size_t length)>;

// DigitalSign::readFileToBuf, with its results and lines, that also hands
// each piece read to `observer` as it lands, in order.
int readFileToHeap(unsigned char* pos, uint32_t space, const std::string& path, uint32_t& readBytes,
                   PieceObserver observer);

}  // namespace tessel

#endif
