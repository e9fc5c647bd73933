// In-memory verification: the container is read whole into one heap block,
// checked, its payloads written out, and its covered range verified in one
// digest update.
#include <cstring>
#include "container/byte_order.h"
#include "chain/chain_check.h"
#include "support/guard.h"
#include "support/log.h"
#include "support/owned.h"
#include "crypto/signature_core.h"
#include "tessel.h"

using namespace tessel;

int DigitalSign::verifyImg(char* data, int len, char* sig, int sigLen, const char* keyPath) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    return verifyRangeWithPublicKey("DigitalSign", MemoryRange(bytes, len), reinterpret_cast<unsigned char*>(sig),
                                    sigLen, keyPath)
               ? 0
               : -1;
}

int DigitalSign::verifyImgFromCert(char* data, int len, char* sig, int sigLen, const char* certPath) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    return verifyRangeWithCertificate("DigitalSign", MemoryRange(bytes, len),
                                      reinterpret_cast<unsigned char*>(sig), sigLen, certPath)
               ? 1
               : 0;
}

namespace {

// The package as read: every bound is taken against `length`, the bytes the
// file held, never against the allocation.
struct Package {
    BlockPtr block;
    uint32_t length = 0;

    unsigned char* at(uint32_t offset) const { return block.get() + offset; }
    uint32_t remainingFrom(uint32_t offset) const { return length - offset; }
};

// Reads the package whole and checks magic, version and CRC-32, in that order.
int loadPackage(DigitalSign& engine, const std::string& path, Package& pkg) {
    unsigned char* raw = nullptr;
    uint32_t size = 0;
    int rc = engine.verifyPrepare(path, &raw, size);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::verify, verifyPrepare failed.\n");
        return rc;
    }
    pkg.block.reset(raw);
    rc = engine.readFileToBuf(pkg.at(0), size, path, pkg.length);
    // A file that shrank since its size was taken is not read whole.
    if (rc == RC_OK && pkg.length != size - 1) rc = RC_READ_FAILED;
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::verify, loadFileToBuf failed, file : %s\n", path.c_str());
        return rc;
    }
    // Too short to hold a header: not a container at all.
    if (pkg.length < HEADER_SIZE || loadLe32(pkg.at(0)) != PACKAGE_MAGIC) {
        logError("tessel, DigitalSign::verify, Invalid image block.\n");
        return RC_BAD_MAGIC;
    }
    if (loadLe32(pkg.at(8)) >= 2) {
        logError("tessel, DigitalSign::verify, Router version is too low, need to upgrade.\n");
        return RC_VERSION_TOO_NEW;
    }
    if (crc32Buf(reinterpret_cast<char*>(pkg.at(8)), pkg.length - 8) != loadLe32(pkg.at(4))) {
        logError("tessel, DigitalSign::verify, Image checksum is invalid.\n");
        return RC_BAD_CHECKSUM;
    }
    return RC_OK;
}

int readLength(DigitalSign& engine, const Package& pkg, uint32_t offset, const char* field, uint32_t& value) {
    int rc = engine.readUint32FromBuf(pkg.at(offset), pkg.remainingFrom(offset), value);
    if (rc != RC_OK) logError("tessel, DigitalSign::verify, readUint32FromBuf %s failed.\n", field);
    return rc;
}

// Reads the length word at `offset` and writes the payload after it to `path`.
int extractPayload(DigitalSign& engine, const Package& pkg, uint32_t offset, const char* field,
                   const std::string& path, uint32_t& length) {
    int rc = readLength(engine, pkg, offset, field, length);
    if (rc != RC_OK) return rc;
    rc = engine.writeBufToFile(pkg.at(offset + 4), length, pkg.remainingFrom(offset + 4), path);
    if (rc != RC_OK) logError("tessel, DigitalSign::verify, writeBufToFile failed.\n");
    return rc;
}

// Reads sign_len at `offset` and copies the signature into `sig`, refusing one
// that is larger than the area or than the bytes that follow.
int readSignature(DigitalSign& engine, const Package& pkg, uint32_t offset, unsigned char* sig, uint32_t& sigLen) {
    int rc = readLength(engine, pkg, offset, "sign_len", sigLen);
    if (rc != RC_OK) return rc;
    if (sigLen > SIGNATURE_MAX || sigLen > pkg.remainingFrom(offset + 4)) {
        logError("tessel, DigitalSign::verify, sign_len out of bounds.\n");
        return RC_OUT_OF_BOUNDS;
    }
    std::memcpy(sig, pkg.at(offset + 4), sigLen);
    return RC_OK;
}

int signatureRefused() {
    logError("tessel, DigitalSign::verify, Image verify failed, not formal image.\n");
    return RC_SIGNATURE_INVALID;
}

}  // namespace

int DigitalSign::verify(const std::string& package, const std::string& publicKey, const std::string& imageOut) {
    unsigned char sig[SIGNATURE_MAX] = {};
    Package pkg;
    int rc = loadPackage(*this, package, pkg);
    if (rc != RC_OK) return rc;

    uint32_t imageLen = 0, sigLen = 0;
    if ((rc = extractPayload(*this, pkg, 16, "package_size", imageOut, imageLen)) != RC_OK) return rc;
    if ((rc = readSignature(*this, pkg, 20 + imageLen, sig, sigLen)) != RC_OK) return rc;

    char* covered = reinterpret_cast<char*>(pkg.at(8));
    if (verifyImg(covered, static_cast<int>(imageLen + 12), reinterpret_cast<char*>(sig), static_cast<int>(sigLen),
                  publicKey.c_str()) != 0)
        return signatureRefused();
    return RC_OK;
}

int DigitalSign::verify(const std::string& package, const std::string& caCert, const std::string& imageOut,
                        const std::string& certOut) {
    return withoutExceptions("DigitalSign::verify", [&] {
        unsigned char sig[SIGNATURE_MAX] = {};
        Package pkg;
        int rc = loadPackage(*this, package, pkg);
        if (rc != RC_OK) return rc;

        uint32_t certLen = 0, imageLen = 0, sigLen = 0;
        if ((rc = extractPayload(*this, pkg, 16, "cert_size", certOut, certLen)) != RC_OK) return rc;
        // The certificate that passes the chain check is the one whose key
        // checks the signature: parsed once from the package's own bytes,
        // never read back from the output file, which others may replace.
        X509Ptr devCert;
        if (loadLe32(pkg.at(12)) == SIGN_TYPE_DEV) {
            devCert = certificateFromBytes(pkg.at(20), certLen);
            if (!developerCertificateChains(caCert, devCert.get(), certOut)) {
                logError("tessel, DigitalSign::verify, verify developer cert failed, dev_cert_path : %s\n",
                         certOut.c_str());
                return RC_DEV_CERT_INVALID;
            }
        }
        if ((rc = extractPayload(*this, pkg, 20 + certLen, "package_size", imageOut, imageLen)) != RC_OK) return rc;
        if ((rc = readSignature(*this, pkg, 24 + certLen + imageLen, sig, sigLen)) != RC_OK) return rc;

        char* covered = reinterpret_cast<char*>(pkg.at(8));
        const int coveredLen = static_cast<int>(certLen + imageLen + 16);
        bool valid = devCert ? verifyRangeWithCertificate("DigitalSign", MemoryRange(pkg.at(8), coveredLen), sig,
                                                          static_cast<int>(sigLen), devCert.get())
                             : verifyImgFromCert(covered, coveredLen, reinterpret_cast<char*>(sig),
                                                 static_cast<int>(sigLen), caCert.c_str()) != 0;
        if (!valid) return signatureRefused();
        return RC_OK;
    });
}

int DigitalSign::getSignType(const std::string& package) {
    unsigned char* raw = nullptr;
    uint32_t size = 0, readSize = 0;
    if (getSignTypePrepare(package, &raw, size, readSize) != RC_OK) {
        logError("tessel, DigitalSign::getSignType, verifyPrepare failed.\n");
        return SIGN_TYPE_INVALID;
    }
    BlockPtr owner(raw);
    if (readDataToBuf(raw, size, package, readSize) != RC_OK) {
        logError("tessel, DigitalSign::getSignType, loadFileToBuf failed, file : %s\n", package.c_str());
        return SIGN_TYPE_INVALID;
    }
    uint32_t type = loadLe32(raw + 12);
    return type <= SIGN_TYPE_2 ? static_cast<int>(type) : static_cast<int>(SIGN_TYPE_INVALID);
}
