#include "package_map.h"

#include "files.h"
#include "input_files.h"
#include "outcome.h"

#include <tessel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace tool {
namespace {

constexpr uint64_t kHeaderSize = 16;

uint32_t le32At(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::optional<uint32_t> wordAt(const unsigned char* data, uint64_t size, uint64_t offset) {
    if (offset > size || size - offset < 4) return std::nullopt;
    return le32At(data + offset);
}

HeaderReport readHeader(const unsigned char* data, uint64_t size) {
    HeaderReport h;
    h.magic = wordAt(data, size, 0);
    h.crc = wordAt(data, size, 4);
    h.version = wordAt(data, size, 8);
    h.signType = wordAt(data, size, 12);
    if (size >= 8 && size - 8 <= UINT_MAX) {
        // crc32Buf only reads; the mapping is read-only.
        h.computedCrc = crc32Buf(const_cast<char*>(reinterpret_cast<const char*>(data + 8)),
                                 static_cast<unsigned int>(size - 8));
    }
    return h;
}

enum class Payload { Certificate, Image, Signature };

// One length word and the payload it measures.
struct Segment {
    const char* word;
    const char* name;
    Payload payload;
};

// Places the header and then each segment in turn, stopping at the first
// field that does not fit.
LayoutReport walkLayout(const std::string& name, const std::vector<Segment>& segments, const unsigned char* data,
                        uint64_t size) {
    LayoutReport r;
    r.name = name;
    static const char* const kHeaderFields[] = {"magic", "crc", "version", "signType"};
    for (uint64_t i = 0; i < 4; ++i)
        if (auto v = wordAt(data, size, 4 * i)) r.fields.push_back({4 * i, 4, kHeaderFields[i], v});
    if (size < kHeaderSize) {
        r.problem = "the file ends inside the 16-byte header";
        return r;
    }
    uint64_t pos = kHeaderSize;
    for (const Segment& seg : segments) {
        std::optional<uint32_t> length = wordAt(data, size, pos);
        if (!length) {
            r.problem = std::string("the file ends inside ") + seg.word + " at offset " + std::to_string(pos);
            return r;
        }
        r.fields.push_back({pos, 4, seg.word, length});
        pos += 4;
        switch (seg.payload) {
        case Payload::Certificate: r.certificateSize = length; break;
        case Payload::Image: r.imageSize = length; break;
        case Payload::Signature: r.signatureSize = length; break;
        }
        uint64_t remaining = size - pos;
        if (*length > remaining) {
            r.problem = std::string(seg.word) + " is " + std::to_string(*length) + " but only " +
                        std::to_string(remaining) + " bytes follow it";
            return r;
        }
        if (seg.payload == Payload::Certificate) r.certificateOffset = pos;
        r.fields.push_back({pos, *length, seg.name, std::nullopt});
        pos += *length;
        if (seg.payload != Payload::Signature) continue;
        if (*length == 0) {
            r.problem = std::string(seg.word) + " is 0: there is no signature";
            return r;
        }
        if (*length > SIGNATURE_MAX) {
            r.problem = std::string(seg.word) + " is " + std::to_string(*length) + ", more than the " +
                        std::to_string(SIGNATURE_MAX) + "-byte maximum";
            return r;
        }
    }
    r.trailingBytes = size - pos;
    r.fit = r.trailingBytes == 0 ? Fit::Exact : Fit::Trailing;
    return r;
}

}  // namespace

// Read, not mapped: a mapping of a file that someone truncates meanwhile
// would end the process on the next access, and the bytes examined could
// change under the report.
FileBytes::FileBytes(const std::string& path, const InputRole& role, size_t cap) {
    InputFile file(role, path);
    try {
        bytes_ = file.readAll(cap);
    } catch (const std::bad_alloc&) {
        throw ToolError(path + " is too large to examine in memory");
    }
}

PackageReport inspectPackage(const unsigned char* data, uint64_t size) {
    PackageReport r;
    r.fileSize = size;
    r.header = readHeader(data, size);
    r.plain = walkLayout("plain", {{"package_size", "image", Payload::Image}, {"sign_len", "signature", Payload::Signature}}, data, size);
    r.certificate = walkLayout("certificate",
                               {{"cert_size", "certificate", Payload::Certificate},
                                {"package_size", "image", Payload::Image},
                                {"sign_len", "signature", Payload::Signature}},
                               data, size);
    return r;
}

const char* signTypeName(uint32_t type) {
    switch (type) {
    case SIGN_TYPE_DEV: return "SIGN_TYPE_DEV";
    case SIGN_TYPE_1: return "SIGN_TYPE_1";
    case SIGN_TYPE_2: return "SIGN_TYPE_2";
    default: return "unknown";
    }
}

const char* fitName(Fit fit) {
    switch (fit) {
    case Fit::Exact: return "exact";
    case Fit::Trailing: return "trailing";
    default: return "broken";
    }
}

}  // namespace tool
