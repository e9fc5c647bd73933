// The SHA-1 DigestInfo that PKCS #1 v1.5 signs: its encoding in front of the
// digest is the same for every digest.
#include "tessel.h"

#include <algorithm>
#include <iterator>

namespace {

// SEQUENCE { SEQUENCE { OID 1.3.14.3.2.26 (sha1), NULL }, OCTET STRING (20) }
constexpr unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr size_t kSha1Length = 20;

}  // namespace

std::vector<unsigned char> sha1DigestInfo(const std::vector<unsigned char>& sha1Digest) {
    if (sha1Digest.size() != kSha1Length) return {};
    try {
        std::vector<unsigned char> info(std::begin(kSha1Prefix), std::end(kSha1Prefix));
        info.insert(info.end(), sha1Digest.begin(), sha1Digest.end());
        return info;
    } catch (...) {
        return {};
    }
}

bool isSha1DigestInfo(const std::vector<unsigned char>& bytes) {
    return bytes.size() == sizeof kSha1Prefix + kSha1Length &&
           std::equal(std::begin(kSha1Prefix), std::end(kSha1Prefix), bytes.begin());
}
