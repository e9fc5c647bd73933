#include "operations/covered_digest.h"

#include "container/layout.h"
#include "crc32/crc32.h"

namespace tessel {

uint32_t CoveredDigest::crc(uint32_t offset, uint32_t length) const {
    uint32_t crc = 0;
    if (offset == COVERED_START && pass_.crcUpTo(uint64_t(offset) + length, crc)) return crc;
    // A range that cannot be read whole keeps the CRC-32 of what was read.
    bytes_.read(offset, length, [&crc](const unsigned char* data, size_t n) {
        crc = crc32Extend(crc, data, n);
        return true;
    });
    return crc;
}

template <class Primitive>
auto CoveredDigest::overCovered(uint32_t coveredLength, Primitive primitive) {
    auto read = [this, coveredLength](DigestSink sink) { return bytes_.read(COVERED_START, coveredLength, sink); };
    const RangeSource range(read);
    RunningSha1 again(range);
    RunningSha1* fed = pass_.digestOf(coveredLength);
    RunningSha1& digest = fed != nullptr ? *fed : again;
    auto result = primitive(digest);
    attack_ = digest.attack();
    return result;
}

int CoveredDigest::sign(uint32_t coveredLength, unsigned char* sig, const char* keyPath, SigningKeyFile* used) {
    return overCovered(coveredLength, [&](RunningSha1& digest) { return signRange(owner_, digest, sig, keyPath, used); });
}

int CoveredDigest::sign(uint32_t coveredLength, unsigned char* sig, const Signer& signer) {
    return overCovered(coveredLength, [&](RunningSha1& digest) { return signRangeWithSigner(owner_, digest, sig, signer); });
}

bool CoveredDigest::verifiedBy(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                               const PublicKeyInHand& key) {
    return overCovered(coveredLength, [&](RunningSha1& digest) {
        return verifyRangeWithPublicKey(owner_, digest, sig, static_cast<int>(sigLen), key);
    });
}

bool CoveredDigest::verifiedBy(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                               const CertificateInHand& cert) {
    return overCovered(coveredLength, [&](RunningSha1& digest) {
        return verifyRangeWithCertificate(owner_, digest, sig, static_cast<int>(sigLen), cert);
    });
}

bool CoveredDigest::verifiedBy(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen, X509* cert) {
    return overCovered(coveredLength, [&](RunningSha1& digest) {
        return verifyRangeWithCertificate(owner_, digest, sig, static_cast<int>(sigLen), cert);
    });
}

}  // namespace tessel
