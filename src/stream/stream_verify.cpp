// Streaming verification: the package is copied whole into the temporary
// file, checked there, its payloads copied out, and its covered range
// verified through the chunk.
#include "chain/chain_check.h"
#include "support/files.h"
#include "support/guard.h"
#include "container/limits.h"
#include "support/log.h"
#include "crypto/signature_core.h"
#include "stream/buffer_access.h"
#include "stream/range_certificate.h"
#include "tessel.h"

using namespace tessel;

namespace {

// Copies the package in and checks header, magic, version and CRC-32, in that
// order; `length` is the package's size.
int stagePackage(Buffer& buffer, const std::string& package, PackageHeader& header, uint32_t& length) {
    // A package beyond the limit is refused before gigabytes of it are copied;
    // the copy itself still stops at the limit should the file grow meanwhile.
    uint64_t size = 0;
    if (querySize(package, size) && size > CONTAINER_LIMIT) {
        logError("tessel, DigitalSign::verifyFromBuffer, size out of bounds, file : %s\n", package.c_str());
        return RC_OUT_OF_BOUNDS;
    }
    int rc = buffer.readFileToBuf(0, package, length);
    if (rc != RC_OK) return rc;
    if ((rc = buffer.readPackageHeaderFromBuf(0, header)) != RC_OK) return rc;
    if (header.magic != PACKAGE_MAGIC) {
        logError("tessel, DigitalSign::verifyFromBuffer, Invalid image block.\n");
        return RC_BAD_MAGIC;
    }
    if (header.version >= 2) {
        logError("tessel, DigitalSign::verifyFromBuffer, Router version is too low, need to upgrade.\n");
        return RC_VERSION_TOO_NEW;
    }
    if (buffer.crc32Buf(8, length - 8) != header.crc) {
        logError("tessel, DigitalSign::verifyFromBuffer, Image checksum is invalid.\n");
        return RC_BAD_CHECKSUM;
    }
    return RC_OK;
}

// Reads the length word at `offset` (logged under `field`) and refuses a
// length that would carry the next offset, `offset` + 4 + length + `tail`,
// beyond the container limit.  `limitField` names the word in that refusal.
int readLength(Buffer& buffer, uint32_t offset, const char* field, const char* limitField, uint64_t tail,
               uint32_t& length) {
    int rc = buffer.readUint32FromBuf(offset, length);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf %s failed.\n", field);
        return rc;
    }
    if (uint64_t(offset) + 4 + length + tail > CONTAINER_LIMIT) {
        logError("tessel, DigitalSign::verifyFromBuffer, %s out of bounds.\n", limitField);
        return RC_OUT_OF_BOUNDS;
    }
    return RC_OK;
}

int copyPayloadOut(Buffer& buffer, uint32_t offset, uint32_t length, const std::string& path) {
    int rc = buffer.writeBufToFile(offset, length, path);
    if (rc != RC_OK) logError("tessel, DigitalSign::verifyFromBuffer, writeBufToFile failed.\n");
    return rc;
}

// Reads sign_len at `offset` and the signature after it into `sig`.
int readSignature(Buffer& buffer, uint32_t offset, unsigned char* sig, uint32_t& sigLen) {
    int rc = buffer.readUint32FromBuf(offset, sigLen);
    if (rc != RC_OK) {
        logError("tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf sign_len failed.\n");
        return rc;
    }
    if (sigLen > SIGNATURE_MAX) {
        logError("tessel, DigitalSign::verifyFromBuffer, sign_len out of bounds.\n");
        return RC_READ_FAILED;
    }
    return buffer.readStreamFromBuf(sig, offset + 4, sigLen);
}

int signatureRefused() {
    logError("tessel, DigitalSign::verifyFromBuffer, Image verify failed, not formal image.\n");
    return RC_SIGNATURE_INVALID;
}

}  // namespace

int DigitalSign::verifyFromBuffer(const std::string& package, const std::string& publicKey,
                                  const std::string& imageOut) {
    return withoutExceptions("DigitalSign::verifyFromBuffer", [&] {
        unsigned char sig[SIGNATURE_MAX] = {};
        Buffer buffer(getBufferTmpFilePath(package), STREAM_CHUNK_SIZE);
        if (!buffer.isAvailable()) return RC_OPEN_FAILED;
        PackageHeader header{};
        uint32_t length = 0;
        int rc = stagePackage(buffer, package, header, length);
        if (rc != RC_OK) return rc;

        uint32_t imageLen = 0, sigLen = 0;
        if ((rc = readLength(buffer, 16, "package_size", "package_size", 4, imageLen)) != RC_OK) return rc;
        if ((rc = copyPayloadOut(buffer, 20, imageLen, imageOut)) != RC_OK) return rc;
        if ((rc = readSignature(buffer, 20 + imageLen, sig, sigLen)) != RC_OK) return rc;
        if (buffer.verifyImg(8, static_cast<int>(imageLen + 12), sig, static_cast<int>(sigLen),
                             publicKey.c_str()) != 0)
            return signatureRefused();
        return RC_OK;
    });
}

int DigitalSign::verifyFromBuffer(const std::string& package, const std::string& caCert,
                                  const std::string& imageOut, const std::string& certOut) {
    return withoutExceptions("DigitalSign::verifyFromBuffer", [&] {
        unsigned char sig[SIGNATURE_MAX] = {};
        Buffer buffer(getBufferTmpFilePath(package), STREAM_CHUNK_SIZE);
        if (!buffer.isAvailable()) return RC_OPEN_FAILED;
        PackageHeader header{};
        uint32_t length = 0;
        int rc = stagePackage(buffer, package, header, length);
        if (rc != RC_OK) return rc;

        uint32_t certLen = 0, imageLen = 0, sigLen = 0;
        // cert_size failures share the package_size line.
        if ((rc = readLength(buffer, 16, "package_size", "cert_size", 4, certLen)) != RC_OK) return rc;
        if ((rc = copyPayloadOut(buffer, 20, certLen, certOut)) != RC_OK) return rc;
        // The certificate that passes the chain check is the one whose key
        // checks the signature: parsed once from the private temporary file,
        // never read back from the output file, which others may replace.
        X509Ptr devCert;
        if (header.signType == SIGN_TYPE_DEV) {
            devCert = certificateFromRange(buffer, 20, certLen);
            if (!developerCertificateChains(caCert, devCert.get(), certOut)) {
                logError("tessel, DigitalSign::verifyFromBuffer, verify developer cert failed, dev_cert_path : %s\n",
                         certOut.c_str());
                return RC_DEV_CERT_INVALID;
            }
        }
        if ((rc = readLength(buffer, 20 + certLen, "package_size", "package_size", 4, imageLen)) != RC_OK) return rc;
        if ((rc = copyPayloadOut(buffer, 24 + certLen, imageLen, imageOut)) != RC_OK) return rc;
        if ((rc = readSignature(buffer, 24 + certLen + imageLen, sig, sigLen)) != RC_OK) return rc;
        const int coveredLen = static_cast<int>(certLen + imageLen + 16);
        bool valid = devCert ? verifyRangeWithCertificate("Buffer", FileRange(buffer, 8, coveredLen), sig,
                                                          static_cast<int>(sigLen), devCert.get())
                             : buffer.verifyImgFromCert(8, coveredLen, sig, static_cast<int>(sigLen),
                                                        caCert.c_str()) != 0;
        if (!valid) return signatureRefused();
        return RC_OK;
    });
}
