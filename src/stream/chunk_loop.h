// The one loop through which the streaming engine moves its bulk transfers.
#ifndef TESSEL_STREAM_CHUNK_LOOP_H
#define TESSEL_STREAM_CHUNK_LOOP_H

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tessel {

enum class Pump {
    Complete,    // `length` bytes were moved
    Stopped,     // a read delivered nothing first (end of file or an error)
    SinkFailed,  // the sink refused a piece
};

// Reads up to `length` bytes from `from`, one chunk at a time, and hands each
// piece read to `sink(data, size)`.  A short read does not end the loop; a
// read that delivers nothing does.
template <class Sink>
Pump pumpChunks(FILE* from, unsigned char* chunk, uint32_t chunkSize, uint64_t length, Sink&& sink) {
    uint64_t remaining = length;
    while (remaining > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunkSize));
        size_t got = std::fread(chunk, 1, want, from);
        if (got == 0) return Pump::Stopped;
        if (!sink(static_cast<const unsigned char*>(chunk), got)) return Pump::SinkFailed;
        remaining -= got;
    }
    return Pump::Complete;
}

}  // namespace tessel

#endif
