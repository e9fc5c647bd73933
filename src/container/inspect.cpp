// inspectPackage: the one reader that describes a package without judging
// it.  It holds the header, one chunk and at most the slot's read limit,
// whatever the file's size: the covered range streams through the chunk,
// and every field is placed by LayoutOf<uint64_t> only after the words
// before it have been checked against the file's size.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "container/byte_order.h"
#include "container/inspect.h"
#include "container/layout.h"
#include "container/slot_certificates.h"
#include "crc32/crc32.h"
#include "operations/covered_pass.h"
#include "stream/chunk_loop.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"
#include "tessel.h"

namespace tessel {
namespace {

// The package's bytes at offsets, over a file whose size is taken once when
// it is opened.  A read that delivers fewer bytes than that size promises
// marks the source failed: the file shrank under the reader.
class PackageSource {
public:
    PackageSource(FILE* file, uint64_t size) : file_(file), size_(size) {}

    uint64_t size() const { return size_; }
    bool failed() const { return failed_; }
    bool reaches(uint64_t offset, uint64_t length) const { return offset <= size_ && size_ - offset >= length; }

    bool read(uint64_t offset, unsigned char* into, size_t length) {
        if (!seek(offset) || std::fread(into, 1, length, file_) != length) failed_ = true;
        return !failed_;
    }

    // The CRC-32 of `length` bytes at `offset`, through `chunk`, each piece
    // also handed to `also` with its offset.
    template <class Also>
    bool crc(uint64_t offset, uint64_t length, unsigned char* chunk, uint32_t& value, Also also) {
        uint32_t crc = 0;
        uint64_t at = offset;
        auto extend = [&](const unsigned char* data, size_t size) {
            crc = crc32Extend(crc, data, size);
            also(at, data, size);
            at += size;
            return true;
        };
        if (!seek(offset) || pumpChunks(file_, chunk, STREAM_CHUNK_SIZE, length, extend) != Pump::Complete)
            failed_ = true;
        value = crc;
        return !failed_;
    }

private:
    bool seek(uint64_t offset) {
        return offset <= static_cast<uint64_t>(INT64_MAX) && ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
    }

    FILE* file_;
    uint64_t size_;
    bool failed_ = false;
};

void addField(LayoutInspection& l, uint64_t offset, uint64_t size, const char* name, bool hasValue = false,
              uint32_t value = 0) {
    l.fields.push_back(PackageField{offset, size, name, hasValue, value});
}

bool cutShort(LayoutInspection& l, LayoutProblem problem, uint64_t fileSize, uint64_t needed, std::string sentence) {
    l.problem = problem;
    l.sentence = std::move(sentence);
    l.cutShort = true;
    l.cutAt = fileSize;
    l.neededSize = needed;
    return false;
}

// Reads the length word `word` at `at` into `value`.
bool placeWord(PackageSource& src, LayoutInspection& l, uint64_t at, const char* word, uint32_t& value) {
    l.word = word;
    if (!src.reaches(at, WORD_SIZE))
        return cutShort(l, LayoutProblem::WORD_CUT, src.size(), at + WORD_SIZE,
                        std::string("the file ends inside ") + word + " at offset " + std::to_string(at));
    unsigned char bytes[WORD_SIZE];
    if (!src.read(at, bytes, sizeof bytes)) return false;
    value = loadLe32(bytes);
    l.wordValue = value;
    addField(l, at, WORD_SIZE, word, true, value);
    return true;
}

// Places the payload of `length` bytes at `at` that the word `word` measures.
bool placePayload(PackageSource& src, LayoutInspection& l, uint64_t at, uint32_t length, const char* name) {
    const uint64_t remaining = src.size() - at;
    if (length > remaining) {
        l.bytesAfterWord = remaining;
        return cutShort(l, LayoutProblem::PAYLOAD_PAST_END, src.size(), at + length,
                        l.word + " is " + std::to_string(length) + " but only " + std::to_string(remaining) +
                            " bytes follow it");
    }
    addField(l, at, length, name);
    return true;
}

bool signatureLengthPossible(LayoutInspection& l, uint32_t length) {
    if (length == 0) {
        l.problem = LayoutProblem::NO_SIGNATURE;
        l.sentence = l.word + " is 0: there is no signature";
        return false;
    }
    if (length > SIGNATURE_MAX) {
        l.problem = LayoutProblem::SIGNATURE_TOO_LONG;
        l.sentence = l.word + " is " + std::to_string(length) + ", more than the " + std::to_string(SIGNATURE_MAX) +
                     "-byte maximum";
        return false;
    }
    return true;
}

void addHeaderFields(const PackageInspection& p, LayoutInspection& l) {
    if (p.hasMagic) addField(l, MAGIC_AT, WORD_SIZE, "magic", true, p.magic);
    if (p.hasCrc) addField(l, CRC_AT, WORD_SIZE, "crc", true, p.crc);
    if (p.hasVersion) addField(l, VERSION_AT, WORD_SIZE, "version", true, p.version);
    if (p.hasSignType) addField(l, TYPE_AT, WORD_SIZE, "signType", true, p.signType);
}

// The certificate segment of the certificate layout.
bool placeCertificate(PackageSource& src, LayoutInspection& l, LayoutOf<uint64_t>& layout) {
    if (!placeWord(src, l, layout.certSizeAt(), "cert_size", layout.certLen)) return false;
    l.hasCertificateSize = true;
    l.certificateSize = layout.certLen;
    if (!placePayload(src, l, layout.certAt(), layout.certLen, "certificate")) return false;
    l.hasCertificateOffset = true;
    l.certificateOffset = layout.certAt();
    return true;
}

bool placeImageAndSignature(PackageSource& src, LayoutInspection& l, LayoutOf<uint64_t>& layout) {
    if (!placeWord(src, l, layout.packageSizeAt(), "package_size", layout.imageLen)) return false;
    l.hasImageSize = true;
    l.imageSize = layout.imageLen;
    if (!placePayload(src, l, layout.imageAt(), layout.imageLen, "image")) return false;
    l.hasImageOffset = true;
    l.imageOffset = layout.imageAt();
    uint32_t sigLen = 0;
    if (!placeWord(src, l, layout.signLenAt(), "sign_len", sigLen)) return false;
    l.hasSignatureSize = true;
    l.signatureSize = sigLen;
    if (!placePayload(src, l, layout.signatureAt(), sigLen, "signature")) return false;
    l.hasSignatureOffset = true;
    l.signatureOffset = layout.signatureAt();
    if (!signatureLengthPossible(l, sigLen)) return false;
    l.trailingBytes = src.size() - layout.end(sigLen);
    return true;
}

LayoutInspection readLayout(PackageSource& src, const PackageInspection& p, bool withCertificate) {
    LayoutInspection l;
    l.withCertificate = withCertificate;
    addHeaderFields(p, l);
    if (src.size() < HEADER_SIZE) {
        cutShort(l, LayoutProblem::HEADER_CUT, src.size(), HEADER_SIZE, "the file ends inside the 16-byte header");
        return l;
    }
    LayoutOf<uint64_t> layout{withCertificate};
    if (withCertificate && !placeCertificate(src, l, layout)) return l;
    if (!placeImageAndSignature(src, l, layout)) return l;
    l.problem = LayoutProblem::NONE;
    l.word.clear();
    l.wordValue = 0;
    l.fit = l.trailingBytes == 0 ? LayoutFit::EXACT : LayoutFit::TRAILING;
    return l;
}

bool readHeader(PackageSource& src, PackageInspection& p) {
    unsigned char header[HEADER_SIZE] = {};
    const size_t have = static_cast<size_t>(std::min<uint64_t>(src.size(), HEADER_SIZE));
    if (!src.read(0, header, have)) return false;
    p.magicBytes.assign(reinterpret_cast<const char*>(header), std::min<size_t>(have, WORD_SIZE));
    auto word = [&](uint32_t at, bool& has, uint32_t& value) {
        has = have >= at + WORD_SIZE;
        value = has ? loadLe32(header + at) : 0;
    };
    word(MAGIC_AT, p.hasMagic, p.magic);
    word(CRC_AT, p.hasCrc, p.crc);
    word(VERSION_AT, p.hasVersion, p.version);
    word(TYPE_AT, p.hasSignType, p.signType);
    return true;
}

// A layout's covered range, digested by the covered pass that every engine's
// signature step uses, to tell whether it holds a SHA-1 collision attack block.
class CoveredCheck {
public:
    explicit CoveredCheck(const LayoutInspection& l)
        : wanted_(l.hasSignatureSize), pass_(l.withCertificate),
          coveredLength_(wanted_ ? l.imageOffset + l.imageSize - COVERED_START : 0) {
        // The pass takes a package from offset 0; it reads nothing of the
        // first bytes, which go past it before the covered range.
        const unsigned char start[COVERED_START] = {};
        pass_.feed(0, start, sizeof start);
    }

    void feed(uint64_t at, const unsigned char* data, size_t size) {
        if (wanted_) pass_.feed(at, data, size);
    }

    void finish(LayoutInspection& l) {
        RunningSha1* covered = wanted_ ? pass_.digestOf(static_cast<uint32_t>(coveredLength_)) : nullptr;
        if (covered == nullptr) return;
        l.coveredChecked = true;
        const Sha1Attack attack = covered->attackWhenFinished();
        if (attack.vector >= 0)
            l.sha1Collision = Sha1Collision{true, COVERED_START + attack.offset, sha1VectorName(attack.vector)};
    }

private:
    bool wanted_;
    CoveredPass pass_;
    uint64_t coveredLength_;
};

// A file beyond the container limit is refused before its CRC-32 matters:
// it is not read past its header and slot.  The same pass tells whether
// each layout's covered range holds a SHA-1 collision attack block.
bool checkCrc(PackageSource& src, PackageInspection& p) {
    if (src.size() < COVERED_START || !p.withinSizeLimit) return true;
    BlockPtr chunk(static_cast<unsigned char*>(std::malloc(STREAM_CHUNK_SIZE)));
    if (!chunk) return false;
    CoveredCheck plain(p.plain), certificate(p.certificate);
    auto covered = [&](uint64_t at, const unsigned char* data, size_t size) {
        plain.feed(at, data, size);
        certificate.feed(at, data, size);
    };
    if (!src.crc(COVERED_START, src.size() - COVERED_START, chunk.get(), p.computedCrc, covered)) return false;
    p.crcComputed = true;
    p.crcMatches = p.hasCrc && p.crc == p.computedCrc;
    plain.finish(p.plain);
    certificate.finish(p.certificate);
    return true;
}

bool readSlot(PackageSource& src, PackageInspection& p) {
    const LayoutInspection& l = p.certificate;
    if (!l.hasCertificateOffset || l.certificateSize == 0) return true;
    const uint32_t length = std::min(l.certificateSize, CERT_SLOT_READ_LIMIT);
    std::vector<unsigned char> slot(length);
    if (!src.read(l.certificateOffset, slot.data(), slot.size())) return false;
    p.certificates = slotCertificates(slot.data(), length);
    return true;
}

int inspectSource(PackageSource& src, PackageInspection& out, const char* method) {
    PackageInspection p;
    p.fileSize = src.size();
    p.withinSizeLimit = src.size() <= CONTAINER_LIMIT;
    if (readHeader(src, p)) {
        p.plain = readLayout(src, p, false);
        p.certificate = readLayout(src, p, true);
    }
    if (src.failed() || !readSlot(src, p)) {
        logError("tessel, %s, read failed.\n", method);
        return RC_READ_FAILED;
    }
    if (!checkCrc(src, p)) {
        if (!src.failed()) {
            logError("tessel, %s, out of memory.\n", method);
            return RC_NO_MEMORY;
        }
        logError("tessel, %s, read failed.\n", method);
        return RC_READ_FAILED;
    }
    out = std::move(p);
    return RC_OK;
}

int openPackage(const std::string& path, FilePtr& file, uint64_t& size) {
    if (openInput(path, file) != Opened::Ready || !openedSize(file.get(), size)) {
        logError("tessel, inspectPackage, error fopen package %s\n", path.c_str());
        return RC_OPEN_FAILED;
    }
    return RC_OK;
}

}  // namespace

int inspectOpenPackage(FILE* file, uint64_t size, PackageInspection& out, const char* method) {
    PackageSource source(file, size);
    return inspectSource(source, out, method);
}

}  // namespace tessel

int inspectPackage(const std::string& path, PackageInspection& out) {
    return tessel::withoutExceptions("inspectPackage", [&] {
        tessel::FilePtr file;
        uint64_t size = 0;
        if (int rc = tessel::openPackage(path, file, size); rc != RC_OK) return rc;
        tessel::PackageSource source(file.get(), size);
        return tessel::inspectSource(source, out, "inspectPackage");
    });
}

int inspectPackageBytes(const unsigned char* data, size_t size, PackageInspection& out) {
    return tessel::withoutExceptions("inspectPackageBytes", [&] {
        // A stream over the caller's bytes, so that both entry points read
        // through the same steps; an empty one needs no stream at all.
        static unsigned char none;
        if (data == nullptr && size > 0) {
            tessel::logError("tessel, inspectPackageBytes, null argument.\n");
            return RC_READ_FAILED;
        }
        tessel::FilePtr file(::fmemopen(size > 0 ? const_cast<unsigned char*>(data) : &none, size > 0 ? size : 1, "r"));
        if (!file) {
            tessel::logError("tessel, inspectPackageBytes, out of memory.\n");
            return RC_NO_MEMORY;
        }
        tessel::PackageSource source(file.get(), size);
        return tessel::inspectSource(source, out, "inspectPackageBytes");
    });
}
