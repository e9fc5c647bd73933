// Streaming signing: the container is assembled at its final offsets in the
// temporary file, signed and checksummed through the chunk, then copied out.
#include <cstdio>

#include "support/files.h"
#include "support/guard.h"
#include "container/limits.h"
#include "support/log.h"
#include "crypto/private_key_scan.h"
#include "stream/buffer_access.h"
#include "tessel.h"

using namespace tessel;

namespace {

bool inputSize(const std::string& path, uint64_t& size) {
    if (querySize(path, size)) return true;
    logError("tessel, DigitalSign::signFromBuffer, can not open %s\n", path.c_str());
    return false;
}

// Inputs whose container could reach 2^31 bytes are refused before any copy.
int checkContainerFits(uint64_t payloads, uint64_t overhead) {
    if (containerFits(payloads, overhead)) return RC_OK;
    logError("tessel, DigitalSign::signFromBuffer, size out of bounds.\n");
    return RC_OUT_OF_BOUNDS;
}

// Writes a payload's length word at `offset` and copies the file in after it;
// `copied` places whatever follows.  A file whose size changed since it was
// queried is refused.
int placePayload(Buffer& buffer, uint32_t offset, uint64_t expected, const std::string& path, uint32_t& copied) {
    int rc = buffer.writeUint32ToBuf(offset, static_cast<uint32_t>(expected));
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::signFromBuffer, writeLengthToBuf failed.\n");
        return rc;
    }
    rc = buffer.readFileToBuf(offset + 4, path, copied);
    if (rc == RC_OK && copied != expected) rc = RC_READ_FAILED;
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : %s\n", path.c_str());
        return rc;
    }
    return RC_OK;
}

// A certificate file that holds a private key would publish that key in
// every package: refused before anything is written.  The bytes examined are
// the ones copied in, so the file cannot change between check and use.
int refusePrivateKey(Buffer& buffer, uint32_t offset, uint32_t length, const std::string& path) {
    PrivateKeyBlockFinder finder;
    Pump scanned = BufferAccess::pumpRange(buffer, offset, length, [&finder](const unsigned char* data, size_t n) {
        finder.feed(data, n);
        return true;
    });
    if (scanned == Pump::Complete && !finder.finish()) return RC_OK;
    if (scanned == Pump::Complete)
        logError("tessel, DigitalSign::signFromBuffer, certificate file holds a private key, file : %s\n",
                 path.c_str());
    logError("tessel, DigitalSign::signFromBuffer, Image signing failed.\n");
    return RC_SIGN_FAILED;
}

// Signs bytes 8 to `imageEnd`, appends sign_len and the signature, stores the
// CRC-32 in the header and copies the container out to `output`.
int signAndWrite(Buffer& buffer, PackageHeader& header, uint32_t imageEnd, const std::string& key,
                 const std::string& output) {
    unsigned char sig[SIGNATURE_MAX] = {};
    int sigLen = buffer.signImg(8, static_cast<int>(imageEnd - 8), sig, key.c_str());
    if (sigLen < 1) {
        logError("tessel, DigitalSign::signFromBuffer, Image signing failed.\n");
        return RC_SIGN_FAILED;
    }
    int rc = buffer.writeUint32ToBuf(imageEnd, static_cast<uint32_t>(sigLen));
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::signFromBuffer, writeLengthToBuf failed.\n");
        return rc;
    }
    if ((rc = buffer.wirteStreamToBuf(sig, imageEnd + 4, static_cast<uint32_t>(sigLen))) != RC_OK) return rc;
    uint32_t end = imageEnd + 4 + static_cast<uint32_t>(sigLen);
    header.crc = buffer.crc32Buf(8, end - 8);
    if ((rc = buffer.writePackageHeaderToBuf(0, header)) != RC_OK) return rc;
    rc = buffer.writeBufToFile(0, end, output);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::signFromBuffer, writeBufToFile failed.\n");
        return rc;
    }
    return RC_OK;
}

}  // namespace

int DigitalSign::signFromBuffer(const std::string& image, const std::string& output, const std::string& key,
                                SignType type) {
    return withoutExceptions("DigitalSign::signFromBuffer", [&] {
        Buffer buffer(getBufferTmpFilePath(output), STREAM_CHUNK_SIZE);
        if (!buffer.isAvailable()) return RC_OPEN_FAILED;
        PackageHeader header{PACKAGE_MAGIC, 0, PACKAGE_VERSION, type};
        int rc = buffer.writePackageHeaderToBuf(0, header);
        if (rc != RC_OK) return rc;

        uint64_t imageSize = 0;
        if (!inputSize(image, imageSize)) return RC_OPEN_FAILED;
        if ((rc = checkContainerFits(imageSize, PLAIN_LAYOUT_OVERHEAD)) != RC_OK) return rc;
        uint32_t imageLen = 0;
        if ((rc = placePayload(buffer, 16, imageSize, image, imageLen)) != RC_OK) return rc;
        return signAndWrite(buffer, header, 20 + imageLen, key, output);
    });
}

int DigitalSign::signFromBuffer(const std::string& image, const std::string& output, const std::string& key,
                                const std::string& cert, SignType type) {
    return withoutExceptions("DigitalSign::signFromBuffer", [&] {
        Buffer buffer(getBufferTmpFilePath(output), STREAM_CHUNK_SIZE);
        if (!buffer.isAvailable()) return RC_OPEN_FAILED;
        PackageHeader header{PACKAGE_MAGIC, 0, PACKAGE_VERSION, type};
        int rc = buffer.writePackageHeaderToBuf(0, header);
        if (rc != RC_OK) return rc;

        uint64_t imageSize = 0, certSize = 0;
        if (!inputSize(image, imageSize) || !inputSize(cert, certSize)) return RC_OPEN_FAILED;
        if ((rc = checkContainerFits(imageSize + certSize, CERT_LAYOUT_OVERHEAD)) != RC_OK) return rc;
        uint32_t certLen = 0, imageLen = 0;
        if ((rc = placePayload(buffer, 16, certSize, cert, certLen)) != RC_OK) return rc;
        if ((rc = refusePrivateKey(buffer, 20, certLen, cert)) != RC_OK) return rc;
        if ((rc = placePayload(buffer, 20 + certLen, imageSize, image, imageLen)) != RC_OK) return rc;
        return signAndWrite(buffer, header, 24 + certLen + imageLen, key, output);
    });
}
