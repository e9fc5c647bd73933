// The streaming engine's own access to a Buffer's temporary file and chunk.
#ifndef TESSEL_STREAM_BUFFER_ACCESS_H
#define TESSEL_STREAM_BUFFER_ACCESS_H

#include <cstdio>

#include "crypto/signature_core.h"
#include "operations/covered_digest.h"
#include "publish/publisher.h"
#include "stream/chunk_loop.h"
#include "tessel.h"

// Outside the library's namespace: the friend that Buffer names.
struct BufferAccess {
    // Sees each piece of a copy-in once it is stored in the temporary file.
    using CopyObserver = tessel::FunctionRef<void(const unsigned char* data, size_t length)>;

    // Buffer::readFileToBuf, with its results and lines, that also hands each
    // piece to `observer` as it is stored.
    // With `fd` not -1, the file open there is read in place of `path`'s.
    static int readFileToBuf(Buffer& buffer, uint32_t offset, const std::string& path, uint32_t& copied,
                             CopyObserver observer, int fd = -1);
    // Copies `length` bytes at `offset` into `out`: Buffer::writeBufToFile's
    // results and lines, into the publisher's file (null: it could not be had).
    static int writeBufInto(Buffer& buffer, uint32_t offset, uint32_t length, tessel::PublishedOutput* out,
                            const std::string& path);

    // Hands `length` bytes at `offset`, read through the chunk, to
    // sink(data, size).  Stopped when the object is unavailable or the file
    // ends first.
    template <class Sink>
    static tessel::Pump pumpRange(Buffer& buffer, uint32_t offset, uint64_t length, Sink&& sink) {
        if (!buffer.seek(offset)) return tessel::Pump::Stopped;
        return tessel::pumpChunks(buffer.tmpFile_, buffer.buf_, buffer.bufSize_, length, sink);
    }

    // Reads up to `size` bytes at `offset` straight into `dest`; the count.
    static size_t readAt(Buffer& buffer, uint32_t offset, void* dest, size_t size) {
        if (size == 0 || !buffer.seek(offset)) return 0;
        return std::fread(dest, 1, size, buffer.tmpFile_);
    }
};

namespace tessel {

// A range of the temporary file as the digest sees it: read through the
// chunk, each piece handed on as it arrives.
class FileRange {
public:
    FileRange(Buffer& buffer, uint32_t offset, int length) : buffer_(buffer), offset_(offset), length_(length) {}

    Feed operator()(DigestSink sink) const {
        if (!buffer_.seek(offset_)) return Feed::ReadFailed;
        if (length_ <= 0) return Feed::Complete;
        switch (BufferAccess::pumpRange(buffer_, offset_, static_cast<uint64_t>(length_), sink)) {
            case Pump::Complete: return Feed::Complete;
            case Pump::Stopped: return Feed::ReadFailed;
            case Pump::SinkFailed: return Feed::DigestFailed;
        }
        return Feed::ReadFailed;
    }

private:
    Buffer& buffer_;
    uint32_t offset_;
    int length_;
};

// A container staged in the temporary file, as the covered digest reads it
// again.
class StagedBytes : public StoredBytes {
public:
    explicit StagedBytes(Buffer& buffer) : buffer_(buffer) {}
    Feed read(uint32_t offset, uint32_t length, DigestSink sink) const override {
        return FileRange(buffer_, offset, static_cast<int>(length))(sink);
    }

private:
    Buffer& buffer_;
};

}  // namespace tessel

#endif
