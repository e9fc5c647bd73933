// Direct signing: the inputs are read once and the container written once,
// in order, into the publisher's unnamed file in the output's directory,
// with the CRC-32 and the digest taken from the very bytes written.  Only
// the CRC-32 goes back, in place, once the signature has passed; the file
// takes the output's name when the whole call succeeded.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "chain/chain_check.h"
#include "container/byte_order.h"
#include "container/layout.h"
#include "crypto/signature_core.h"
#include "direct/pass_chunk.h"
#include "operations/covered_digest.h"
#include "operations/passing_container.h"
#include "operations/sign_report.h"
#include "operations/sign_steps.h"
#include "publish/publisher.h"
#include "stream/chunk_loop.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"
#include "support/progress.h"

namespace tessel {
namespace {

constexpr const char* METHOD = "DirectEngine::sign";

// An input opened once: its bytes are read from this descriptor, and its
// size is the descriptor's, so a name swapped after the open changes nothing.
struct Input {
    FilePtr file;
    Opened opened = Opened::Failed;
    uint64_t size = 0;

    // False when the file is not there at all; one that is there but cannot
    // be read (a socket, a directory) is measured by its name, as the other
    // engines measure it, and refused at its read step.
    bool open(const std::string& path) {
        opened = openInput(path, file);
        if (opened == Opened::Ready && openedSize(file.get(), size)) {
            // Whole chunks go straight from the kernel to the chunk.
            std::setvbuf(file.get(), nullptr, _IONBF, 0);
            return true;
        }
        return querySize(path, size);
    }
};

// The staged file, as the covered digest and the scan read it back.
class StagedFileBytes : public StoredBytes {
public:
    explicit StagedFileBytes(const PublishedOutput& out) : out_(out) {}

    Feed read(uint32_t offset, uint32_t length, DigestSink sink) const override {
        std::vector<unsigned char> piece(std::min<uint32_t>(length, STREAM_CHUNK_SIZE));
        for (uint32_t done = 0; done < length;) {
            const size_t got = out_.readAt(offset + done, piece.data(), std::min<size_t>(piece.size(), length - done));
            if (got == 0) return Feed::ReadFailed;
            if (!sink(piece.data(), got)) return Feed::DigestFailed;
            done += static_cast<uint32_t>(got);
        }
        return Feed::Complete;
    }

private:
    const PublishedOutput& out_;
};

class DirectContainer : public PassingContainer {
public:
    DirectContainer(PublishedOutput& out, bool withCertificate)
        : PassingContainer("DirectEngine", withCertificate, bytes_), out_(out) {}

    const char* method() const override { return METHOD; }

    int prepare(const SignRequest& request, const Layout& layout, PayloadSizes& sizes) override {
        output_ = &request.output;
        if (!openOnce(request.image, image_)) return RC_OPEN_FAILED;
        if (request.cert != nullptr && !openOnce(*request.cert, cert_)) return RC_OPEN_FAILED;
        sizes.image = image_.size;
        sizes.cert = cert_.size;
        if (!layout.fits(sizes.image + sizes.cert)) {
            logError("tessel, DirectEngine::sign, size out of bounds.\n");
            return RC_OUT_OF_BOUNDS;
        }
        meter_ = ProgressMeter(request.progress, sizes.image + sizes.cert);
        chunk_.resize(DIRECT_PASS_CHUNK);
        unsigned char stored[HEADER_SIZE];
        storeHeader(stored, PackageHeader{PACKAGE_MAGIC, 0, PACKAGE_VERSION, request.type});
        return append(0, stored, HEADER_SIZE);
    }

    int writeLength(uint32_t offset, uint32_t value) override {
        unsigned char stored[WORD_SIZE];
        storeLe32(stored, value);
        return append(offset, stored, WORD_SIZE);
    }

    // Copies the input opened in prepare, no more than the `expected` bytes
    // its length word already holds; one byte more arriving means it grew.
    // The certificate is scanned for a private key as it passes.
    int copyFileIn(uint32_t offset, uint32_t expected, const std::string& path, uint32_t& copied) override {
        const bool certificate = isCertificate(offset);
        Input& input = certificate ? cert_ : image_;
        copied = 0;
        if (input.opened == Opened::Failed) {
            logError("tessel, DirectEngine::sign, can not open %s\n", path.c_str());
            return RC_OPEN_FAILED;
        }
        int rc = RC_OK;
        const Pump pumped = input.opened == Opened::Ready
                                ? pumpChunks(input.file.get(), chunk_.data(), DIRECT_PASS_CHUNK, expected,
                                             [&](const unsigned char* data, size_t n) {
                                                 if ((rc = append(offset + copied, data, n)) != RC_OK) return false;
                                                 copied += static_cast<uint32_t>(n);
                                                 meter_.advance(n);
                                                 if (certificate) certificatePiece(data, n);
                                                 return true;
                                             })
                                : Pump::Stopped;
        if (pumped == Pump::SinkFailed) return rc;
        if (input.opened != Opened::Ready || std::ferror(input.file.get())) {
            logError("tessel, DirectEngine::sign, fread failure, file : %s\n", path.c_str());
            return RC_READ_FAILED;
        }
        if (pumped == Pump::Complete && std::fgetc(input.file.get()) != EOF) ++copied;  // it grew
        if (certificate) certificateIn(copied);
        return RC_OK;
    }

    int writeSignature(uint32_t offset, const unsigned char* sig, uint32_t sigLen) override {
        return append(offset, sig, sigLen);
    }

    // The one write that goes back: the CRC-32, in place.
    int sealCrc(uint32_t end) override {
        unsigned char stored[WORD_SIZE];
        storeLe32(stored, covered_.crc(COVERED_START, end - COVERED_START));
        return out_.writeAt(CRC_AT, stored, WORD_SIZE) ? RC_OK : writeFailed();
    }

    // The container is whole in the publisher's file, which takes the
    // output's name once the whole call succeeded.
    int writeOut(uint32_t, const std::string&) override {
        if (out_.failed()) return writeFailed();
        meter_.finish();
        return RC_OK;
    }

    int writeInto(uint32_t end, PublishedOutput*, const std::string& output) override {
        return writeOut(end, output);
    }

    X509Ptr certificate(uint32_t offset, uint32_t length) override {
        std::vector<unsigned char> bytes(std::min(length, CERT_SLOT_READ_LIMIT));
        bytes.resize(out_.readAt(offset, bytes.data(), bytes.size()));
        return certificateFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

private:
    static bool openOnce(const std::string& path, Input& input) {
        if (input.open(path)) return true;
        logError("tessel, DirectEngine::sign, can not open %s\n", path.c_str());
        return false;
    }

    // The container's bytes go out in order, and the pass takes them as they go.
    int append(uint64_t offset, const unsigned char* data, size_t length) {
        if (!out_.write(data, length)) return writeFailed();
        covered_.feed(offset, data, length);
        return RC_OK;
    }

    int writeFailed() const {
        logError("tessel, DirectEngine::sign, staging write failed, file : %s\n", output_->c_str());
        return RC_WRITE_FAILED;
    }

    PublishedOutput& out_;
    StagedFileBytes bytes_{out_};
    const std::string* output_ = nullptr;
    Input image_, cert_;
    std::vector<unsigned char> chunk_;
    ProgressMeter meter_{nullptr, 0};
};

}  // namespace

int signDirect(const SignRequest& request) {
    return withoutExceptions(METHOD, [&] {
        // Only the requests reach the direct engine, and each brings its publisher.
        PublishedOutput* failed = nullptr;
        PublishedOutput* out = request.publisher != nullptr ? request.publisher->add(request.output, failed) : nullptr;
        if (out == nullptr) {
            const OutputRefusal why = failed != nullptr ? failed->refusal() : OutputRefusal::NO_ROOM;
            if (why == OutputRefusal::NAMES_AN_INPUT) return outputNamesAnInput(METHOD, request);
            // A directory, device or FIFO at the output, or a link not to be
            // followed, which the other engines would write into or through,
            // is never replaced.
            if (why == OutputRefusal::NOT_A_FILE || why == OutputRefusal::LINK_REFUSED) {
                logError("tessel, DirectEngine::sign, can not open %s\n", request.output.c_str());
                return request.findings != nullptr ? request.findings->outputRefused(RC_OPEN_FAILED) : RC_OPEN_FAILED;
            }
            logError("tessel, DirectEngine::sign, can not create the staging file beside %s\n",
                     request.output.c_str());
            return RC_OPEN_FAILED;
        }
        DirectContainer store(*out, request.cert != nullptr);
        return signSteps(store, request);
    });
}

}  // namespace tessel
