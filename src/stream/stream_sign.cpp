// Streaming signing: the container is assembled at its final offsets in the
// temporary file, signed and checksummed as its bytes go in, then copied out:
// the file is read once, by the copy out.
#include <algorithm>

#include "container/byte_order.h"
#include "container/layout.h"
#include "crypto/signature_core.h"
#include "operations/covered_digest.h"
#include "operations/passing_container.h"
#include "operations/sign_steps.h"
#include "stream/buffer_access.h"
#include "stream/range_certificate.h"
#include "stream/temporary_name.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"
#include "support/progress.h"
#include "tessel.h"

using namespace tessel;

namespace {

class StagedContainer : public PassingContainer {
public:
    StagedContainer(Buffer& buffer, bool withCertificate)
        : PassingContainer("Buffer", withCertificate, bytes_), buffer_(buffer) {}

    const char* method() const override { return "DigitalSign::signFromBuffer"; }

    // The header goes in first, with the CRC-32 still 0; the inputs are
    // measured after it, and refused before any copy when their container
    // could reach 2^31 bytes.
    int prepare(const SignRequest& request, const Layout& layout, PayloadSizes& sizes) override {
        header_ = PackageHeader{PACKAGE_MAGIC, 0, PACKAGE_VERSION, request.type};
        int rc = buffer_.writePackageHeaderToBuf(0, header_);
        if (rc != RC_OK) return rc;
        unsigned char stored[HEADER_SIZE];
        storeHeader(stored, header_);
        covered_.feed(0, stored, HEADER_SIZE);
        if (!inputSize(request.image, sizes.image)) return RC_OPEN_FAILED;
        if (request.cert != nullptr && !inputSize(*request.cert, sizes.cert)) return RC_OPEN_FAILED;
        if (!layout.fits(sizes.image + sizes.cert)) {
            logError("tessel, DigitalSign::signFromBuffer, size out of bounds.\n");
            return RC_OUT_OF_BOUNDS;
        }
        meter_ = ProgressMeter(request.progress, sizes.image + sizes.cert);
        return RC_OK;
    }

    int writeLength(uint32_t offset, uint32_t value) override {
        int rc = buffer_.writeUint32ToBuf(offset, value);
        if (rc != RC_OK) return rc;
        unsigned char stored[WORD_SIZE];
        storeLe32(stored, value);
        covered_.feed(offset, stored, WORD_SIZE);
        return RC_OK;
    }

    // The certificate is also scanned for a private key as it goes in.
    int copyFileIn(uint32_t offset, uint32_t, const std::string& path, uint32_t& copied) override {
        const bool certificate = isCertificate(offset);
        uint64_t at = offset;
        int rc = BufferAccess::readFileToBuf(buffer_, offset, path, copied, [&](const unsigned char* data, size_t n) {
            covered_.feed(at, data, n);
            at += n;
            meter_.advance(n);
            if (certificate) certificatePiece(data, n);
        });
        if (certificate && rc == RC_OK) certificateIn(copied);
        return rc;
    }

    int writeSignature(uint32_t offset, const unsigned char* sig, uint32_t sigLen) override {
        int rc = buffer_.wirteStreamToBuf(sig, offset, sigLen);
        if (rc == RC_OK) covered_.feed(offset, sig, sigLen);
        return rc;
    }

    int sealCrc(uint32_t end) override {
        header_.crc = covered_.crc(COVERED_START, end - COVERED_START);
        return buffer_.writePackageHeaderToBuf(0, header_);
    }

    int writeOut(uint32_t end, const std::string& output) override {
        int rc = buffer_.writeBufToFile(0, end, output);
        if (rc == RC_OK) meter_.finish();
        return rc;
    }

    int writeInto(uint32_t end, PublishedOutput* out, const std::string& output) override {
        int rc = BufferAccess::writeBufInto(buffer_, 0, end, out, output);
        if (rc == RC_OK) meter_.finish();
        return rc;
    }

    X509Ptr certificate(uint32_t offset, uint32_t length) override {
        return certificateFromRange(buffer_, offset, std::min(length, CERT_SLOT_READ_LIMIT));
    }

private:
    static bool inputSize(const std::string& path, uint64_t& size) {
        if (querySize(path, size)) return true;
        logError("tessel, DigitalSign::signFromBuffer, can not open %s\n", path.c_str());
        return false;
    }

    Buffer& buffer_;
    PackageHeader header_{};
    StagedBytes bytes_{buffer_};
    ProgressMeter meter_{nullptr, 0};
};

}  // namespace

int tessel::signStaged(const SignRequest& request) {
    return withoutExceptions("DigitalSign::signFromBuffer", [&] {
        Buffer buffer(temporaryName(request.output), STREAM_CHUNK_SIZE);
        if (!buffer.isAvailable()) return RC_OPEN_FAILED;
        StagedContainer store(buffer, request.cert != nullptr);
        return signSteps(store, request);
    });
}

int DigitalSign::signFromBuffer(const std::string& image, const std::string& output, const std::string& key,
                                SignType type) {
    return signStaged(SignRequest{image, nullptr, key, type, output});
}

int DigitalSign::signFromBuffer(const std::string& image, const std::string& output, const std::string& key,
                                const std::string& cert, SignType type) {
    return signStaged(SignRequest{image, &cert, key, type, output});
}

int DigitalSign::signFromBuffer(const std::string& image, const std::string& output, const Signer& signer,
                                SignType type) {
    return signStaged(SignRequest{image, nullptr, std::string(), type, output, &signer});
}

int DigitalSign::signFromBuffer(const std::string& image, const std::string& output, const Signer& signer,
                                const std::string& cert, SignType type) {
    return signStaged(SignRequest{image, &cert, std::string(), type, output, &signer});
}
