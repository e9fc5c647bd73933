// In-memory verification: the container is read whole into one heap block,
// checksummed and digested in one pass over it, checked, and its payloads
// written out.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include "chain/chain_check.h"
#include "chain/policy_check.h"
#include "container/byte_order.h"
#include "operations/verify_steps.h"
#include "support/guard.h"
#include "support/log.h"
#include "support/owned.h"
#include "support/progress.h"
#include "crypto/signature_core.h"
#include "memory/heap_read.h"
#include "container/layout.h"
#include "operations/covered_store.h"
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

// The package as read: every bound is taken against `length_`, the bytes the
// file held, never against the allocation.
class HeapPackage : public CoveredStore {
public:
    HeapPackage(DigitalSign& engine, bool withCertificate, const ProgressCallback* progress = nullptr,
                int packageFd = -1)
        : CoveredStore("DigitalSign", withCertificate, bytes_), engine_(engine), progress_(progress),
          packageFd_(packageFd) {}

    const char* method() const override { return "DigitalSign::verify"; }

    int load(const std::string& package, PackageHeader& header, uint32_t& length) override {
        unsigned char* raw = nullptr;
        uint32_t size = 0;
        int rc = packageFd_ >= 0 ? prepareOpened(package, &raw, size) : engine_.verifyPrepare(package, &raw, size);
        if (rc != RC_OK) {
            logError("tessel, DigitalSign::verify, verifyPrepare failed.\n");
            return rc;
        }
        block_.reset(raw);
        ProgressMeter meter(progress_, size - 1);
        rc = readFileToHeap(
            at(0), size, package, length_,
            [&](const unsigned char* data, size_t n) {
                covered_.feed(static_cast<uint64_t>(data - at(0)), data, n);
                meter.advance(n);
            },
            packageFd_);
        meter.finish();
        // A file that shrank since its size was taken is not read whole.
        if (rc == RC_OK && length_ != size - 1) rc = RC_READ_FAILED;
        if (rc != RC_OK) {
            logError("tessel, DigitalSign::verify, loadFileToBuf failed, file : %s\n", package.c_str());
            return rc;
        }
        // Too short to hold a header: not a container at all.
        header = length_ >= HEADER_SIZE ? loadHeader(at(0)) : PackageHeader{};
        length = length_;
        return RC_OK;
    }

    int readLength(uint32_t offset, const char* field, uint32_t& value) override {
        int rc = engine_.readUint32FromBuf(at(offset), remainingFrom(offset), value);
        if (rc != RC_OK) logError("tessel, DigitalSign::verify, readUint32FromBuf %s failed.\n", field);
        return rc;
    }

    bool peekWord(uint32_t offset, uint32_t& value) override {
        if (uint64_t(offset) + WORD_SIZE > length_) return false;
        value = loadLe32(at(offset));
        return true;
    }

    int extract(uint32_t offset, uint32_t length, const std::string& path) override {
        return engine_.writeBufToFile(at(offset), length, remainingFrom(offset), path);
    }

    // DigitalSign::writeBufToFile's results and lines, into the publisher's file.
    int extractInto(uint32_t offset, uint32_t length, PublishedOutput* out, const std::string& path) override {
        if (remainingFrom(offset) < length) return RC_OUT_OF_BOUNDS;
        if (path.empty()) return RC_OK;
        if (out == nullptr) {
            logError("tessel, DigitalSign::writeBufToFile, can not open %s\n", path.c_str());
            return RC_OPEN_FAILED;
        }
        if (!out->write(at(offset), length)) {
            logError("tessel, DigitalSign::writeBufToFile, fwrite content failed.\n");
            return RC_WRITE_FAILED;
        }
        return RC_OK;
    }

    X509Ptr certificate(uint32_t offset, uint32_t length) override { return certificateFromBytes(at(offset), length); }

    CertStackPtr certificates(uint32_t offset, uint32_t length) override {
        return certificatesFromBytes(at(offset), length);
    }

    // A signature larger than the area or than the bytes that follow is
    // refused before it is copied.
    int readSignature(uint32_t offset, unsigned char* sig, uint32_t& sigLen) override {
        int rc = readLength(offset, "sign_len", sigLen);
        if (rc != RC_OK) return rc;
        if (sigLen > SIGNATURE_MAX || sigLen > remainingFrom(offset + WORD_SIZE)) {
            logError("tessel, DigitalSign::verify, sign_len out of bounds.\n");
            return RC_OUT_OF_BOUNDS;
        }
        std::memcpy(sig, at(offset + WORD_SIZE), sigLen);
        return RC_OK;
    }

private:
    unsigned char* at(uint32_t offset) const { return block_.get() + offset; }
    uint32_t remainingFrom(uint32_t offset) const { return length_ - offset; }

    // DigitalSign::verifyPrepare's block and lines for the file open at the
    // package descriptor, sized by that descriptor.
    int prepareOpened(const std::string& package, unsigned char** raw, uint32_t& size) const {
        struct stat st;
        if (::fstat(packageFd_, &st) != 0 || st.st_size < 0) return RC_OPEN_FAILED;
        if (static_cast<uint64_t>(st.st_size) > CONTAINER_LIMIT) {
            logError("tessel, DigitalSign::verifyPrepare, size out of bounds, file : %s\n", package.c_str());
            return RC_OUT_OF_BOUNDS;
        }
        size = static_cast<uint32_t>(st.st_size + 1);
        *raw = static_cast<unsigned char*>(std::malloc(size));
        if (*raw != nullptr) return RC_OK;
        logError("tessel, DigitalSign::verifyPrepare, malloc failed\n");
        return RC_NO_MEMORY;
    }

    DigitalSign& engine_;
    const ProgressCallback* progress_;
    const int packageFd_;
    BlockPtr block_;
    uint32_t length_ = 0;
    HeldBytes bytes_{block_};
};

}  // namespace

int tessel::verifyInMemory(DigitalSign& engine, const VerifyRequest& request) {
    return withoutExceptions("DigitalSign::verify", [&] {
        HeapPackage store(engine, request.certOut != nullptr, request.progress, request.packageFd);
        return verifySteps(store, request);
    });
}

int DigitalSign::verify(const std::string& package, const std::string& publicKey, const std::string& imageOut) {
    HeapPackage store(*this, false);
    return verifySteps(store, VerifyRequest{package, publicKey, imageOut, nullptr});
}

int DigitalSign::verify(const std::string& package, const std::string& caCert, const std::string& imageOut,
                        const std::string& certOut) {
    return withoutExceptions("DigitalSign::verify", [&] {
        HeapPackage store(*this, true);
        return verifySteps(store, VerifyRequest{package, caCert, imageOut, &certOut});
    });
}

int DigitalSign::verifyWithPolicy(const std::string& package, const std::string& publicKey,
                                  const std::string& imageOut, const VerifyPolicy& policy) {
    return withoutExceptions("DigitalSign::verify", [&] {
        HeapPackage store(*this, false);
        return verifySteps(store, VerifyRequest{package, publicKey, imageOut, nullptr, policyInForce(policy)});
    });
}

int DigitalSign::verifyWithPolicy(const std::string& package, const std::string& caCert,
                                  const std::string& imageOut, const std::string& certOut,
                                  const VerifyPolicy& policy) {
    return withoutExceptions("DigitalSign::verify", [&] {
        HeapPackage store(*this, true);
        return verifySteps(store, VerifyRequest{package, caCert, imageOut, &certOut, policyInForce(policy)});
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
    uint32_t type = loadLe32(raw + TYPE_AT);
    return type <= SIGN_TYPE_2 ? static_cast<int>(type) : static_cast<int>(SIGN_TYPE_INVALID);
}
