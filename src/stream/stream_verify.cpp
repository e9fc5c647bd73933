// Streaming verification: the package is copied whole into the temporary
// file, checksummed and digested as it goes in, checked, and its payloads
// copied out: the file is read once, by the copies out.
#include "container/byte_order.h"
#include "container/layout.h"
#include "chain/policy_check.h"
#include "crypto/signature_core.h"
#include "operations/covered_store.h"
#include "operations/verify_steps.h"
#include "stream/buffer_access.h"
#include "stream/temporary_name.h"
#include "stream/range_certificate.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"
#include "operations/report_entry.h"
#include "support/progress.h"
#include "tessel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

using namespace tessel;

namespace {

class StagedPackage : public CoveredStore {
public:
    StagedPackage(Buffer& buffer, bool withCertificate, const ProgressCallback* progress, int packageFd)
        : CoveredStore("Buffer", withCertificate, bytes_), buffer_(buffer), progress_(progress),
          packageFd_(packageFd) {}

    const char* method() const override { return "DigitalSign::verifyFromBuffer"; }

    int load(const std::string& package, PackageHeader& header, uint32_t& length) override {
        // A package beyond the limit is refused before gigabytes of it are
        // copied; the copy itself still stops at the limit should the file
        // grow meanwhile.
        uint64_t size = 0;
        if (sized(package, size) && size > CONTAINER_LIMIT) {
            logError("tessel, DigitalSign::verifyFromBuffer, size out of bounds, file : %s\n", package.c_str());
            return RC_OUT_OF_BOUNDS;
        }
        uint64_t at = 0;
        ProgressMeter meter(progress_, size);
        int rc = BufferAccess::readFileToBuf(
            buffer_, 0, package, length,
            [&](const unsigned char* data, size_t n) {
                covered_.feed(at, data, n);
                at += n;
                meter.advance(n);
            },
            packageFd_);
        meter.finish();
        if (rc != RC_OK) return rc;
        return buffer_.readPackageHeaderFromBuf(0, header);
    }

    // Refuses a length that would carry the next word beyond the container
    // limit.  A cert_size that cannot be read shares the package_size line.
    int readLength(uint32_t offset, const char* field, uint32_t& value) override {
        int rc = buffer_.readUint32FromBuf(offset, value);
        if (rc != RC_OK) {
            logError("tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf package_size failed.\n");
            return rc;
        }
        if (uint64_t(offset) + WORD_SIZE + value + WORD_SIZE > CONTAINER_LIMIT) {
            logError("tessel, DigitalSign::verifyFromBuffer, %s out of bounds.\n", field);
            return RC_OUT_OF_BOUNDS;
        }
        return RC_OK;
    }

    bool peekWord(uint32_t offset, uint32_t& value) override {
        unsigned char word[WORD_SIZE];
        if (BufferAccess::readAt(buffer_, offset, word, sizeof word) != sizeof word) return false;
        value = loadLe32(word);
        return true;
    }

    int extract(uint32_t offset, uint32_t length, const std::string& path) override {
        return buffer_.writeBufToFile(offset, length, path);
    }

    int extractInto(uint32_t offset, uint32_t length, PublishedOutput* out, const std::string& path) override {
        if (!path.empty()) return BufferAccess::writeBufInto(buffer_, offset, length, out, path);
        // Nowhere to go: the range need only lie in the file, as a copy would find.
        unsigned char last = 0;
        if (length == 0 || BufferAccess::readAt(buffer_, offset + length - 1, &last, 1) == 1) return RC_OK;
        return RC_READ_FAILED;
    }

    X509Ptr certificate(uint32_t offset, uint32_t length) override {
        return certificateFromRange(buffer_, offset, length);
    }

    CertStackPtr certificates(uint32_t offset, uint32_t length) override {
        return certificatesFromRange(buffer_, offset, length);
    }

    // A signature larger than the area is refused as a read failure; one
    // that runs past the end fails in the read itself.
    int readSignature(uint32_t offset, unsigned char* sig, uint32_t& sigLen) override {
        int rc = buffer_.readUint32FromBuf(offset, sigLen);
        if (rc != RC_OK) {
            logError("tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf sign_len failed.\n");
            return rc;
        }
        if (sigLen > SIGNATURE_MAX) {
            logError("tessel, DigitalSign::verifyFromBuffer, sign_len out of bounds.\n");
            return RC_READ_FAILED;
        }
        return buffer_.readStreamFromBuf(sig, offset + WORD_SIZE, sigLen);
    }

private:
    bool sized(const std::string& package, uint64_t& size) const {
        struct stat st;
        if (packageFd_ < 0) return querySize(package, size);
        if (::fstat(packageFd_, &st) != 0 || st.st_size < 0) return false;
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    Buffer& buffer_;
    const ProgressCallback* progress_;
    const int packageFd_;
    StagedBytes bytes_{buffer_};
};

// The engine copies the package into a file beside it: a package on a
// read-only medium, or in a full or foreign directory, has no room for one.
int stagingRefused(const VerifyRequest& request, int why) {
    return recordRefusal(request.report, RC_OPEN_FAILED, DecidedBy::PACKAGE_READ, [&] {
        return "there is no room for the streaming engine's temporary file beside " + request.package + " (" +
               (why != 0 ? std::string(std::strerror(why)) : std::string("out of memory")) + ")";
    });
}

}  // namespace

int tessel::verifyStaged(const VerifyRequest& request) {
    return withoutExceptions("DigitalSign::verifyFromBuffer", [&] {
        const std::string staging = temporaryName(request.package);
        errno = 0;
        Buffer buffer(staging, STREAM_CHUNK_SIZE);
        const int why = errno;  // the creation's, before the line below is logged
        if (!buffer.isAvailable()) return stagingRefused(request, why);
        StagedPackage store(buffer, request.certOut != nullptr, request.progress, request.packageFd);
        return verifySteps(store, request);
    });
}

int DigitalSign::verifyFromBuffer(const std::string& package, const std::string& publicKey,
                                  const std::string& imageOut) {
    return verifyStaged(VerifyRequest{package, publicKey, imageOut, nullptr});
}

int DigitalSign::verifyFromBuffer(const std::string& package, const std::string& caCert,
                                  const std::string& imageOut, const std::string& certOut) {
    return verifyStaged(VerifyRequest{package, caCert, imageOut, &certOut});
}

int DigitalSign::verifyFromBufferWithPolicy(const std::string& package, const std::string& publicKey,
                                            const std::string& imageOut, const VerifyPolicy& policy) {
    return verifyStaged(VerifyRequest{package, publicKey, imageOut, nullptr, policyInForce(policy)});
}

int DigitalSign::verifyFromBufferWithPolicy(const std::string& package, const std::string& caCert,
                                            const std::string& imageOut, const std::string& certOut,
                                            const VerifyPolicy& policy) {
    return verifyStaged(VerifyRequest{package, caCert, imageOut, &certOut, policyInForce(policy)});
}
