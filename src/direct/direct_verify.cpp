// Direct verification: the package is read once, in order, through one
// bounded buffer.  What the steps ask of it afterwards (the header, the
// length words, the certificate slot up to its cap, sign_len and the
// signature) is kept as it passes, with the CRC-32 and the digest; the
// payloads go, as they pass, into the publisher's unnamed files in their
// outputs' directories, which take the outputs' names only once the whole
// call has accepted the package.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "chain/chain_check.h"
#include "chain/policy_check.h"
#include "container/byte_order.h"
#include "container/layout.h"
#include "crypto/certificate_text.h"
#include "direct/pass_chunk.h"
#include "operations/covered_store.h"
#include "operations/report_entry.h"
#include "operations/verify_steps.h"
#include "stream/chunk_loop.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"
#include "support/owned.h"
#include "support/progress.h"

namespace tessel {
namespace {

constexpr const char* METHOD = "DirectEngine::verify";
constexpr uint32_t PASS_CHUNK = DIRECT_PASS_CHUNK;

// Calls sink(at, data, length) with the part of the piece of `length` bytes
// at offset `begin` that lies in [from, to), `at` counted from `from`.
template <class Sink>
void within(uint64_t from, uint64_t to, uint64_t begin, const unsigned char* data, size_t length, Sink&& sink) {
    const uint64_t lo = std::max(from, begin), hi = std::min(to, begin + length);
    if (lo < hi) sink(lo - from, data + (lo - begin), static_cast<size_t>(hi - lo));
}

// The length words as they pass.  Each one's offset follows from the one
// before it: 16, then 4 past the first one's payload, then 4 past the
// second's.  The plain layout reads the first two (package_size, sign_len),
// the certificate layout all three (cert_size, package_size, sign_len), so
// both layouts' words are at hand for a report that asks which one fits.
class PassedWords {
public:
    static constexpr unsigned COUNT = 3;

    void take(uint64_t begin, const unsigned char* data, size_t length) {
        while (complete_ < COUNT) {
            const uint64_t at = at_[complete_];
            within(at, at + WORD_SIZE, begin, data, length, [&](uint64_t i, const unsigned char* p, size_t n) {
                std::memcpy(bytes_[complete_] + i, p, n);
            });
            if (begin + length < at + WORD_SIZE) return;
            if (complete_ + 1 < COUNT) at_[complete_ + 1] = at + WORD_SIZE + value(complete_);
            ++complete_;
        }
    }

    // Word `i` has passed whole.
    bool passed(unsigned i) const { return i < complete_; }
    uint64_t at(unsigned i) const { return at_[i]; }
    uint32_t value(unsigned i) const { return loadLe32(bytes_[i]); }

    // The word at `offset`, when it is one of these and has passed whole.
    bool find(uint64_t offset, uint32_t& value) const {
        for (unsigned i = 0; i < complete_; ++i) {
            if (at_[i] != offset) continue;
            value = this->value(i);
            return true;
        }
        return false;
    }

private:
    uint64_t at_[COUNT] = {HEADER_SIZE};
    unsigned char bytes_[COUNT][WORD_SIZE] = {};
    unsigned complete_ = 0;
};

// The pass is the only look at the package: it sees every byte in order, so
// the covered digest never asks for a second one.  Were it to, the range
// reads as unreadable and the check it serves refuses.
class NoSecondLook : public StoredBytes {
public:
    Feed read(uint32_t, uint32_t, DigestSink) const override { return Feed::ReadFailed; }
};

// One payload's way out: the publisher's file for it, and what became of it.
struct Output {
    const std::string* path = nullptr;  // null or empty: the payload goes nowhere
    PublishedOutput* staged = nullptr;
    int openRc = RC_OK;     // what opening the output would have given
    std::optional<RunningSha256> digest;  // taken on the pass when a report asks

    bool wanted() const { return path != nullptr && !path->empty(); }
    bool writing() const { return wanted() && openRc == RC_OK; }
};

class DirectPackage : public CoveredStore {
public:
    explicit DirectPackage(const VerifyRequest& request)
        : CoveredStore("DirectEngine", request.certOut != nullptr, noSecondLook_), request_(request),
          withCertificate_(request.certOut != nullptr), imageWord_(withCertificate_ ? 1 : 0) {
        if (request.payloadDigests && request.report != nullptr) {
            image_.digest.emplace();
            cert_.digest.emplace();
        }
        // The check after signing writes no copy.
        if (request.written != nullptr) return;
        image_.path = &request.imageOut;
        cert_.path = request.certOut;
    }

    const char* method() const override { return METHOD; }

    uint32_t slotLimit() const override { return CERT_SLOT_READ_LIMIT; }

    int load(const std::string& package, PackageHeader& header, uint32_t& length) override {
        FilePtr file;
        uint64_t size = 0;
        int rc = openPackage(package, file, size);
        if (rc != RC_OK) return rc;
        BlockPtr chunk(static_cast<unsigned char*>(std::malloc(PASS_CHUNK)));
        if (!chunk) {
            logError("tessel, DirectEngine::verify, malloc failed.\n");
            return RC_NO_MEMORY;
        }
        // Published in the order staged: the certificate, then the image.
        stage(cert_);
        stage(image_);
        if (!passedWhole(file.get(), chunk.get(), size)) {
            logError("tessel, DirectEngine::verify, read failed, file : %s\n", package.c_str());
            return RC_READ_FAILED;
        }
        length_ = static_cast<uint32_t>(size);
        // Too short to hold a header: not a container at all.
        header = length_ >= HEADER_SIZE ? loadHeader(header_) : PackageHeader{};
        length = length_;
        return RC_OK;
    }

    // As the in-memory engine bounds a word: at least one byte follows it.
    int readLength(uint32_t offset, const char* field, uint32_t& value) override {
        if (uint64_t(offset) + WORD_SIZE + 1 > length_ || !words_.find(offset, value)) {
            logError("tessel, DirectEngine::verify, readUint32FromBuf %s failed.\n", field);
            return RC_OUT_OF_BOUNDS;
        }
        return RC_OK;
    }

    bool peekWord(uint32_t offset, uint32_t& value) override { return words_.find(offset, value); }

    // The payload was written as it passed; this only says whether its copy
    // is whole, with the result the in-memory engine's write would have had.
    int extract(uint32_t offset, uint32_t length, const std::string&) override {
        if (uint64_t(offset) + length > length_) return RC_OUT_OF_BOUNDS;
        Output& out = outputAt(offset);
        if (!out.wanted()) return RC_OK;
        if (out.openRc != RC_OK) return out.openRc;
        if (out.staged->failed()) return RC_WRITE_FAILED;
        return RC_OK;
    }

    int extractInto(uint32_t offset, uint32_t length, PublishedOutput*, const std::string& path) override {
        return extract(offset, length, path);
    }

    // The file staged as the package passed.
    PublishedOutput* outputFor(Publisher&, const std::string& path) override {
        Output& out = cert_.wanted() && *cert_.path == path && !certTaken_ ? cert_ : image_;
        if (&out == &cert_) certTaken_ = true;
        return out.staged;
    }

    // Taken on the pass: the package is not read again.
    std::string payloadSha256(uint32_t offset, uint32_t length) override {
        Output& out = outputAt(offset);
        return out.digest && out.digest->length() == length ? out.digest->hex() : std::string();
    }

    X509Ptr certificate(uint32_t offset, uint32_t length) override {
        return slotHolds(offset, length) ? certificateFromBytes(slot_.data(), length) : X509Ptr();
    }

    CertStackPtr certificates(uint32_t offset, uint32_t length) override {
        return slotHolds(offset, length) ? certificatesFromBytes(slot_.data(), length) : CertStackPtr();
    }

    // Bounded as the in-memory engine bounds it: within the area and within
    // the bytes that follow.
    int readSignature(uint32_t offset, unsigned char* sig, uint32_t& sigLen) override {
        int rc = readLength(offset, "sign_len", sigLen);
        if (rc != RC_OK) return rc;
        if (offset != words_.at(imageWord_ + 1) || sigLen > SIGNATURE_MAX ||
            sigLen > length_ - (offset + WORD_SIZE)) {
            logError("tessel, DirectEngine::verify, sign_len out of bounds.\n");
            return RC_OUT_OF_BOUNDS;
        }
        std::memcpy(sig, signature_, sigLen);
        return RC_OK;
    }

private:
    // Opens the package once, by the library's opener, and sizes it by the
    // descriptor read: a name swapped after the open changes nothing.
    int openPackage(const std::string& package, FilePtr& file, uint64_t& size) const {
        const Opened opened = tessel::openPackage(request_, file);
        if (opened == Opened::Failed) {
            logError("tessel, DirectEngine::verify, can not open %s\n", package.c_str());
            return RC_OPEN_FAILED;
        }
        if (opened == Opened::NotRegular || !openedSize(file.get(), size)) {
            logError("tessel, DirectEngine::verify, not a regular file, file : %s\n", package.c_str());
            return RC_READ_FAILED;
        }
        if (size > CONTAINER_LIMIT) {
            logError("tessel, DirectEngine::verify, size out of bounds, file : %s\n", package.c_str());
            return RC_OUT_OF_BOUNDS;
        }
        return RC_OK;
    }

    // A file that cannot be created there now is what the in-memory engine's
    // open would have met there later; it is told at the payload's step.
    void stage(Output& out) {
        if (!out.wanted()) return;
        PublishedOutput* failed = nullptr;
        out.staged = request_.publisher != nullptr ? request_.publisher->add(*out.path, failed) : nullptr;
        if (out.staged == nullptr) out.openRc = RC_OPEN_FAILED;
    }

    // Reads the package to its end, which must be where its size said: a
    // file that grew or shrank meanwhile is not had whole.
    bool passedWhole(FILE* file, unsigned char* chunk, uint64_t size) {
        std::setvbuf(file, nullptr, _IONBF, 0);
        ProgressMeter meter(request_.progress, size);
        uint64_t at = 0;
        const Pump pumped = pumpChunks(file, chunk, PASS_CHUNK, size + 1, [&](const unsigned char* data, size_t n) {
            take(at, data, n);
            at += n;
            meter.advance(n);
            return true;
        });
        meter.finish();
        return pumped == Pump::Stopped && !std::ferror(file) && at == size;
    }

    // One piece of the pass.  The words come first: a piece may hold a word
    // and the start of the payload it bounds.
    void take(uint64_t begin, const unsigned char* data, size_t length) {
        covered_.feed(begin, data, length);
        within(0, HEADER_SIZE, begin, data, length,
               [&](uint64_t i, const unsigned char* p, size_t n) { std::memcpy(header_ + i, p, n); });
        words_.take(begin, data, length);
        if (withCertificate_ && words_.passed(0)) takeSlot(begin, data, length);
        if (!words_.passed(imageWord_)) return;
        const uint64_t imageAt = words_.at(imageWord_) + WORD_SIZE;
        writeOut(image_, imageAt, imageAt + words_.value(imageWord_), begin, data, length);
        const uint64_t signatureAt = words_.at(imageWord_ + 1) + WORD_SIZE;
        within(signatureAt, signatureAt + SIGNATURE_MAX, begin, data, length,
               [&](uint64_t i, const unsigned char* p, size_t n) { std::memcpy(signature_ + i, p, n); });
    }

    // The whole slot goes to the certificate output; its first MiB is kept
    // for the certificate steps, grown only as its bytes arrive.
    void takeSlot(uint64_t begin, const unsigned char* data, size_t length) {
        const uint64_t slotAt = Layout::certificate().certAt(), slotEnd = slotAt + words_.value(0);
        writeOut(cert_, slotAt, slotEnd, begin, data, length);
        within(slotAt, std::min(slotEnd, slotAt + CERT_SLOT_READ_LIMIT), begin, data, length,
               [&](uint64_t, const unsigned char* p, size_t n) {
                   if (slot_.size() + n > slot_.capacity())
                       slot_.reserve(std::min<size_t>(CERT_SLOT_READ_LIMIT, 2 * (slot_.size() + n)));
                   slot_.insert(slot_.end(), p, p + n);
               });
    }

    static void writeOut(Output& out, uint64_t from, uint64_t to, uint64_t begin, const unsigned char* data,
                         size_t length) {
        if (!out.writing() && !out.digest) return;
        within(from, to, begin, data, length, [&](uint64_t, const unsigned char* p, size_t n) {
            if (out.writing()) out.staged->write(p, n);
            if (out.digest) out.digest->update(p, n);
        });
    }

    // The payload that starts at `offset`: the slot's, or the image's.
    Output& outputAt(uint32_t offset) {
        return withCertificate_ && offset == Layout::certificate().certAt() ? cert_ : image_;
    }

    bool slotHolds(uint32_t offset, uint32_t length) const {
        return withCertificate_ && offset == Layout::certificate().certAt() && length <= slot_.size();
    }

    const VerifyRequest& request_;
    const bool withCertificate_;
    const unsigned imageWord_;  // the index of package_size among the words
    NoSecondLook noSecondLook_;
    PassedWords words_;
    unsigned char header_[HEADER_SIZE] = {};
    unsigned char signature_[SIGNATURE_MAX] = {};
    std::vector<unsigned char> slot_;
    uint32_t length_ = 0;
    Output image_, cert_;
    bool certTaken_ = false;
};

}  // namespace
}  // namespace tessel

int tessel::verifyDirect(const VerifyRequest& request) {
    return withoutExceptions(METHOD, [&] {
        DirectPackage store(request);
        return verifySteps(store, request);
    });
}
