// In-memory signing: the whole container is laid out in one heap block,
// signed and checksummed in one pass over it and written with one write.
#include <algorithm>
#include <cstring>

#include "chain/chain_check.h"
#include "container/byte_order.h"
#include "crypto/signature_core.h"
#include "memory/heap_read.h"
#include "operations/covered_digest.h"
#include "operations/sign_steps.h"
#include "support/progress.h"
#include "support/log.h"
#include "support/owned.h"
#include "tessel.h"

using namespace tessel;

int DigitalSign::signImg(unsigned char* data, int len, unsigned char* sig, const char* keyPath) {
    return signRange("DigitalSign", MemoryRange(data, len), sig, keyPath);
}

namespace {

// The container under construction: the block from signPrepare and its size.
class HeapContainer : public ContainerStore {
public:
    HeapContainer(DigitalSign& engine, bool withCertificate)
        : engine_(engine), covered_("DigitalSign", withCertificate, bytes_) {}

    const char* method() const override { return "DigitalSign::sign"; }

    int prepare(const SignRequest& request, const Layout&, PayloadSizes& sizes) override {
        unsigned char* raw = nullptr;
        uint32_t imageSize = 0, certSize = 0;
        int rc = request.cert != nullptr
                     ? engine_.signPrepare(request.image, *request.cert, &raw, size_, imageSize, certSize)
                     : engine_.signPrepare(request.image, &raw, size_, imageSize);
        if (rc != RC_OK) {
            logError("tessel, DigitalSign::sign, prepareSign failed.\n");
            return rc;
        }
        block_.reset(raw);
        sizes.image = imageSize;
        sizes.cert = certSize;
        meter_ = ProgressMeter(request.progress, sizes.image + sizes.cert);
        storeLe32(at(MAGIC_AT), PACKAGE_MAGIC);
        storeLe32(at(VERSION_AT), PACKAGE_VERSION);
        storeLe32(at(TYPE_AT), request.type);
        return RC_OK;
    }

    int writeLength(uint32_t offset, uint32_t value) override {
        return engine_.writeUint32ToBuf(at(offset), spaceFrom(offset), value);
    }

    // The pass takes the bytes placed before the payload, then each piece of
    // it as it lands, while the piece is still in the cache.
    int copyFileIn(uint32_t offset, uint32_t expected, const std::string& path, uint32_t& copied) override {
        // One byte more than expected, so a grown file shows as a short read
        // instead of running into the fields that follow.
        uint32_t space = std::min(expected + 1, spaceFrom(offset));
        covered_.feedHeld(at(0), offset);
        return readFileToHeap(at(offset), space, path, copied, [&](const unsigned char* data, size_t n) {
            covered_.feed(static_cast<uint64_t>(data - at(0)), data, n);
            meter_.advance(n);
        });
    }

    bool scan(uint32_t offset, uint32_t length, PrivateKeyBlockFinder& finder) override {
        finder.feed(at(offset), length);
        return true;
    }

    // DigitalSign::signImg's steps and lines; the same pass also starts the
    // checksum, which sealCrc extends over sign_len and the signature.
    int sign(uint32_t coveredLength, unsigned char* sig, const std::string& key, SigningKeyFile* used) override {
        return covered_.sign(coveredLength, sig, key.c_str(), used);
    }

    int sign(uint32_t coveredLength, unsigned char* sig, const Signer& signer) override {
        return covered_.sign(coveredLength, sig, signer);
    }

    int writeSignature(uint32_t offset, const unsigned char* sig, uint32_t sigLen) override {
        std::memcpy(at(offset), sig, sigLen);
        return RC_OK;
    }

    int sealCrc(uint32_t end) override {
        covered_.feedHeld(at(0), end);
        storeLe32(at(CRC_AT), covered_.crc(COVERED_START, end - COVERED_START));
        return RC_OK;
    }

    int writeOut(uint32_t end, const std::string& output) override {
        int rc = engine_.writeBufToFile(at(0), end, end, output);
        if (rc == RC_OK) meter_.finish();
        return rc;
    }

    // DigitalSign::writeBufToFile's results and lines, into the publisher's file.
    int writeInto(uint32_t end, PublishedOutput* out, const std::string& output) override {
        if (out == nullptr) {
            logError("tessel, DigitalSign::writeBufToFile, can not open %s\n", output.c_str());
            return RC_OPEN_FAILED;
        }
        if (!out->write(at(0), end)) {
            logError("tessel, DigitalSign::writeBufToFile, fwrite content failed.\n");
            return RC_WRITE_FAILED;
        }
        meter_.finish();
        return RC_OK;
    }

    X509Ptr certificate(uint32_t offset, uint32_t length) override {
        return certificateFromBytes(at(offset), std::min(length, CERT_SLOT_READ_LIMIT));
    }

private:
    unsigned char* at(uint32_t offset) const { return block_.get() + offset; }
    uint32_t spaceFrom(uint32_t offset) const { return size_ - offset; }

    DigitalSign& engine_;
    BlockPtr block_;
    uint32_t size_ = 0;
    HeldBytes bytes_{block_};
    CoveredDigest covered_;
    ProgressMeter meter_{nullptr, 0};
};

}  // namespace

int tessel::signInMemory(DigitalSign& engine, const SignRequest& request) {
    HeapContainer store(engine, request.cert != nullptr);
    return signSteps(store, request);
}

int DigitalSign::sign(const std::string& image, const std::string& output, const std::string& key,
                      const std::string& cert, SignType type) {
    HeapContainer store(*this, true);
    return signSteps(store, SignRequest{image, &cert, key, type, output});
}

int DigitalSign::sign(const std::string& image, const std::string& output, const std::string& key,
                      SignType type) {
    HeapContainer store(*this, false);
    return signSteps(store, SignRequest{image, nullptr, key, type, output});
}

int DigitalSign::sign(const std::string& image, const std::string& output, const Signer& signer,
                      const std::string& cert, SignType type) {
    HeapContainer store(*this, true);
    return signSteps(store, SignRequest{image, &cert, std::string(), type, output, &signer});
}

int DigitalSign::sign(const std::string& image, const std::string& output, const Signer& signer, SignType type) {
    HeapContainer store(*this, false);
    return signSteps(store, SignRequest{image, nullptr, std::string(), type, output, &signer});
}
