// Signature primitives over a range of the temporary file, read through the
// chunk so that no more than one chunk of it is held in memory.
#include "crypto/signature_core.h"
#include "stream/buffer_access.h"
#include "tessel.h"

using namespace tessel;

int Buffer::signImg(uint32_t offset, int length, unsigned char* sig, const char* keyPath) {
    return signRange("Buffer", FileRange(*this, offset, length), sig, keyPath);
}

int Buffer::verifyImg(uint32_t offset, int length, const unsigned char* sig, int sigLen, const char* keyPath) {
    return verifyRangeWithPublicKey("Buffer", FileRange(*this, offset, length), sig, sigLen, keyPath) ? 0 : -1;
}

int Buffer::verifyImgFromCert(uint32_t offset, int length, const unsigned char* sig, int sigLen,
                              const char* certPath) {
    return verifyRangeWithCertificate("Buffer", FileRange(*this, offset, length), sig, sigLen, certPath) ? 1 : 0;
}
