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

// How a loop uses its chunk: whole, or as two halves taken in turn, so that a
// sink that hands a piece to another thread gets it back untouched while the
// next piece is read into the other half.
enum class Lanes { One, Two };

// Reads up to `length` bytes from `from`, one chunk (or half chunk) at a
// time, and hands each piece read to `sink(data, size)`.  A short read does
// not end the loop; a read that delivers nothing does.
template <class Sink>
Pump pumpChunks(FILE* from, unsigned char* chunk, uint32_t chunkSize, uint64_t length, Sink&& sink,
                Lanes lanes = Lanes::One) {
    const uint32_t pieceSize = lanes == Lanes::Two ? chunkSize / 2 : chunkSize;
    uint64_t remaining = length;
    uint32_t lane = 0;
    while (remaining > 0) {
        unsigned char* into = chunk + lane;
        size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, pieceSize));
        size_t got = std::fread(into, 1, want, from);
        if (got == 0) return Pump::Stopped;
        if (!sink(static_cast<const unsigned char*>(into), got)) return Pump::SinkFailed;
        remaining -= got;
        if (lanes == Lanes::Two) lane = lane == 0 ? pieceSize : 0;
    }
    return Pump::Complete;
}

}  // namespace tessel

#endif
