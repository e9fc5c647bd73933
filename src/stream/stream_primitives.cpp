// Signature primitives over a range of the temporary file, read through the
// chunk so that no more than one chunk of it is held in memory.
#include "crypto/signature_core.h"
#include "stream/chunk_loop.h"
#include "tessel.h"

using namespace tessel;

namespace {

// The range as the digest sees it: read through the chunk, each piece handed
// on as it arrives.
RangeSource fileRange(FILE* file, unsigned char* chunk, uint32_t chunkSize, int length) {
    return [=](const DigestSink& sink) {
        if (length <= 0) return Feed::Complete;
        switch (pumpChunks(file, chunk, chunkSize, static_cast<uint64_t>(length), sink)) {
            case Pump::Complete: return Feed::Complete;
            case Pump::Stopped: return Feed::ReadFailed;
            case Pump::SinkFailed: return Feed::DigestFailed;
        }
        return Feed::ReadFailed;
    };
}

RangeSource unreadable() {
    return [](const DigestSink&) { return Feed::ReadFailed; };
}

}  // namespace

int Buffer::signImg(uint32_t offset, int length, unsigned char* sig, const char* keyPath) {
    RangeSource range = seek(offset) ? fileRange(tmpFile_, buf_, bufSize_, length) : unreadable();
    return signRange("Buffer", range, sig, keyPath);
}

int Buffer::verifyImg(uint32_t offset, int length, const unsigned char* sig, int sigLen, const char* keyPath) {
    RangeSource range = seek(offset) ? fileRange(tmpFile_, buf_, bufSize_, length) : unreadable();
    return verifyRangeWithPublicKey("Buffer", range, sig, sigLen, keyPath) ? 0 : -1;
}

int Buffer::verifyImgFromCert(uint32_t offset, int length, const unsigned char* sig, int sigLen,
                              const char* certPath) {
    RangeSource range = seek(offset) ? fileRange(tmpFile_, buf_, bufSize_, length) : unreadable();
    return verifyRangeWithCertificate("Buffer", range, sig, sigLen, certPath) ? 1 : 0;
}
