#include "sha1_check.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "sha1/sha1_detect.h"
#include "sha1/sha1_paths.h"

namespace tessel_fuzz {
namespace {

struct Message {
    std::vector<size_t> pieces;  // empty: one piece
    const uint8_t* data = nullptr;
    size_t length = 0;
};

Message unframe(const uint8_t* data, size_t size) {
    Message m;
    if (size == 0) return m;
    size_t count = data[0] & 7, at = 1;
    for (; count > 0 && at + 2 <= size; --count, at += 2)
        m.pieces.push_back(size_t(data[at]) + (size_t(data[at + 1]) << 8) + 1);
    m.data = data + at;
    m.length = size - at;
    return m;
}

struct Outcome {
    unsigned char digest[tessel::SHA1_DIGEST_BYTES] = {};
    bool attacked = false;
    tessel::Sha1Attack attack;
};

Outcome inPieces(const Message& m, tessel::Sha1Path path) {
    tessel::DetectingSha1 sha(path);
    if (m.pieces.empty()) {
        sha.update(m.data, m.length);
    } else {
        for (size_t at = 0, i = 0; at < m.length; ++i) {
            size_t piece = std::min(m.length - at, m.pieces[i % m.pieces.size()]);
            sha.update(m.data + at, 0);
            sha.update(m.data + at, piece);
            at += piece;
        }
    }
    Outcome out;
    sha.finish(out.digest);
    out.attacked = sha.attacked();
    out.attack = sha.attack();
    return out;
}

Outcome portableInPieces(const Message& m) { return inPieces(m, tessel::Sha1Path::Portable); }
Outcome shaExtensionsInPieces(const Message& m) { return inPieces(m, tessel::Sha1Path::ShaExtensions); }

Outcome oneShot(const Message& m) {
    Outcome out;
    out.attacked = tessel::sha1Detect(m.data, m.length, out.digest, &out.attack);
    return out;
}

struct Way {
    const char* name;
    Outcome (*run)(const Message&);
};

// The SHA-instruction path is the portable one where the processor lacks
// them, so it runs everywhere.
const Way WAYS[] = {
    {"one call", oneShot},
    {"the portable path in pieces", portableInPieces},
    {"the SHA-instruction path in pieces", shaExtensionsInPieces},
};

std::string describe(const Outcome& o) {
    std::ostringstream s;
    for (unsigned char c : o.digest) s << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    if (o.attacked) s << ", attack at " << o.attack.offset << " (" << tessel::sha1VectorName(o.attack.vector) << ")";
    return s.str();
}

bool same(const Outcome& a, const Outcome& b) {
    return std::memcmp(a.digest, b.digest, sizeof a.digest) == 0 && a.attacked == b.attacked &&
           (!a.attacked || (a.attack.offset == b.attack.offset && a.attack.vector == b.attack.vector));
}

std::string checkAttack(const Outcome& o, size_t length) {
    if (!o.attacked) return o.attack.vector == -1 ? "" : "a vector without an attack";
    if (o.attack.offset % tessel::SHA1_BLOCK_BYTES != 0) return "an attack offset inside a block";
    // The padded message: the length field and its 0x80 byte take nine bytes.
    const uint64_t blocks = (uint64_t(length) + 9 + tessel::SHA1_BLOCK_BYTES - 1) / tessel::SHA1_BLOCK_BYTES;
    if (o.attack.offset >= blocks * tessel::SHA1_BLOCK_BYTES) return "an attack block past the padded message";
    if (o.attack.vector < 0 || o.attack.vector >= tessel::sha1VectorCount()) return "an attack on no known vector";
    return "";
}

}  // namespace

std::string checkSha1Detect(const uint8_t* data, size_t size) {
    const Message m = unframe(data, size);
    Outcome openssl;
    unsigned int n = 0;
    if (EVP_Digest(m.data, m.length, openssl.digest, &n, EVP_sha1(), nullptr) != 1 || n != sizeof openssl.digest)
        return "OpenSSL's SHA-1 failed";

    const Outcome first = WAYS[0].run(m);
    for (const Way& way : WAYS) {
        const Outcome o = way.run(m);
        if (!same(o, first)) return std::string(way.name) + " gives " + describe(o) + ", " + WAYS[0].name + " " + describe(first);
        if (std::memcmp(o.digest, openssl.digest, sizeof o.digest) != 0)
            return std::string(way.name) + " gives " + describe(o) + ", OpenSSL " + describe(openssl);
        const std::string broken = checkAttack(o, m.length);
        if (!broken.empty()) return std::string(way.name) + ": " + broken;
    }
    return "";
}

}  // namespace tessel_fuzz
