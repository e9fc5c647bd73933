// The in-memory engine's whole-file read, piece by piece.
#ifndef TESSEL_MEMORY_HEAP_READ_H
#define TESSEL_MEMORY_HEAP_READ_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/function_ref.h"
#include "crypto/signature_core.h"
#include "operations/covered_digest.h"
#include "support/owned.h"

namespace tessel {

// Sees each piece of a file once it is in the block.
using PieceObserver = FunctionRef<void(const unsigned char* data, size_t length)>;

// DigitalSign::readFileToBuf, with its results and lines, that also hands
// each piece read to `observer` as it lands, in order.
// With `fd` not -1, the file open there is read in place of `path`'s.
int readFileToHeap(unsigned char* pos, uint32_t space, const std::string& path, uint32_t& readBytes,
                   PieceObserver observer, int fd = -1);

// A container held in a heap block, as the covered digest reads it again.
class HeldBytes : public StoredBytes {
public:
    explicit HeldBytes(const BlockPtr& block) : block_(block) {}
    Feed read(uint32_t offset, uint32_t length, DigestSink sink) const override {
        return MemoryRange(block_.get() + offset, static_cast<int>(length))(sink);
    }

private:
    const BlockPtr& block_;
};

}  // namespace tessel

#endif
