// In-memory signing: the whole container is laid out in one heap block,
// signed in one digest update and written with one write.
#include <algorithm>
#include <cstring>

#include "container/byte_order.h"
#include "crc32/crc32.h"
#include "support/log.h"
#include "support/owned.h"
#include "crypto/private_key_scan.h"
#include "crypto/signature_core.h"
#include "tessel.h"

using namespace tessel;

int DigitalSign::signImg(unsigned char* data, int len, unsigned char* sig, const char* keyPath) {
    return signRange("DigitalSign", MemoryRange(data, len), sig, keyPath);
}

namespace {

// The container under construction: the block from signPrepare and its size.
struct Container {
    DigitalSign& engine;
    unsigned char* buf;
    uint32_t size;

    unsigned char* at(uint32_t offset) const { return buf + offset; }
    uint32_t spaceFrom(uint32_t offset) const { return size - offset; }
};

void storeHeaderFields(const Container& c, SignType type) {
    storeLe32(c.at(0), PACKAGE_MAGIC);
    storeLe32(c.at(8), PACKAGE_VERSION);
    storeLe32(c.at(12), type);
}

// Places a payload's length word at `offset` and the file's bytes after it;
// `copied` is the number of bytes stored.  A file that is no longer the size
// it had when the block was sized is refused.
int placePayload(const Container& c, uint32_t offset, uint32_t expected, const std::string& path,
                 uint32_t& copied) {
    int rc = c.engine.writeUint32ToBuf(c.at(offset), c.spaceFrom(offset), expected);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::sign, writeLengthToBuf failed.\n");
        return rc;
    }
    // One byte more than expected, so a grown file shows as a short read
    // instead of running into the fields that follow.
    uint32_t space = std::min(expected + 1, c.spaceFrom(offset + 4));
    rc = c.engine.readFileToBuf(c.at(offset + 4), space, path, copied);
    if (rc == RC_OK && copied != expected) rc = RC_READ_FAILED;
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::sign, loadFileToBuf failed, file : %s\n", path.c_str());
        return rc;
    }
    return RC_OK;
}

// A certificate file that holds a private key would publish that key in
// every package: refused before anything is written.
int refusePrivateKey(const Container& c, uint32_t offset, uint32_t length, const std::string& path) {
    PrivateKeyBlockFinder finder;
    finder.feed(c.at(offset), length);
    if (!finder.finish()) return RC_OK;
    logError("tessel, DigitalSign::sign, certificate file holds a private key, file : %s\n", path.c_str());
    logError("tessel, DigitalSign::sign, Image signing failed.\n");
    return RC_SIGN_FAILED;
}

// Signs bytes 8 to `imageEnd`, appends sign_len and the signature, stores the
// CRC-32 and writes the container out.
int signAndWrite(const Container& c, uint32_t imageEnd, const std::string& key, const std::string& output) {
    unsigned char sig[SIGNATURE_MAX] = {};
    int sigLen = c.engine.signImg(c.at(8), static_cast<int>(imageEnd - 8), sig, key.c_str());
    if (sigLen < 1) {
        logError("tessel, DigitalSign::sign, Image signing failed.\n");
        return RC_SIGN_FAILED;
    }
    int rc = c.engine.writeUint32ToBuf(c.at(imageEnd), c.spaceFrom(imageEnd), static_cast<uint32_t>(sigLen));
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::sign, writeLengthToBuf failed.\n");
        return rc;
    }
    std::memcpy(c.at(imageEnd + 4), sig, static_cast<size_t>(sigLen));
    uint32_t end = imageEnd + 4 + static_cast<uint32_t>(sigLen);
    storeLe32(c.at(4), crc32Buf(reinterpret_cast<char*>(c.at(8)), end - 8));
    rc = c.engine.writeBufToFile(c.at(0), end, end, output);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::sign, writeBufToFile failed.\n");
        return rc;
    }
    return RC_OK;
}

}  // namespace

int DigitalSign::sign(const std::string& image, const std::string& output, const std::string& key,
                      const std::string& cert, SignType type) {
    unsigned char* raw = nullptr;
    uint32_t size = 0, imageSize = 0, certSize = 0;
    int rc = signPrepare(image, cert, &raw, size, imageSize, certSize);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::sign, prepareSign failed.\n");
        return rc;
    }
    BlockPtr owner(raw);
    Container c{*this, raw, size};

    uint32_t certLen = 0, imageLen = 0;
    if ((rc = placePayload(c, 16, certSize, cert, certLen)) != RC_OK) return rc;
    if ((rc = refusePrivateKey(c, 20, certLen, cert)) != RC_OK) return rc;
    if ((rc = placePayload(c, 20 + certLen, imageSize, image, imageLen)) != RC_OK) return rc;
    storeHeaderFields(c, type);
    return signAndWrite(c, 24 + certLen + imageLen, key, output);
}

int DigitalSign::sign(const std::string& image, const std::string& output, const std::string& key,
                      SignType type) {
    unsigned char* raw = nullptr;
    uint32_t size = 0, imageSize = 0;
    int rc = signPrepare(image, &raw, size, imageSize);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::sign, prepareSign failed.\n");
        return rc;
    }
    BlockPtr owner(raw);
    Container c{*this, raw, size};
    storeHeaderFields(c, type);

    uint32_t imageLen = 0;
    if ((rc = placePayload(c, 16, imageSize, image, imageLen)) != RC_OK) return rc;
    return signAndWrite(c, 20 + imageLen, key, output);
}
