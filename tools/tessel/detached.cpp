#include "detached.h"

#include "diagnosis.h"
#include "files.h"
#include "keys.h"
#include "outcome.h"
#include "package_map.h"

#include <tessel.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>

namespace tool {
namespace {

using X509SigPtr = std::unique_ptr<X509_SIG, tessel::Deleter<X509_SIG_free>>;

uint32_t crcFrom8(const std::vector<unsigned char>& bytes) {
    // crc32Buf only reads.
    return crc32Buf(const_cast<char*>(reinterpret_cast<const char*>(bytes.data() + 8)),
                    static_cast<unsigned int>(bytes.size() - 8));
}

void putLe32(std::vector<unsigned char>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// A layout walk stops at a sign_len of 0 ("no signature") having placed
// every field before it: the unsigned form fits a layout when that empty
// signature field is where the file ends.
bool fitsUnsigned(const LayoutInspection& layout, uint64_t size) {
    const PackageField* signature = fieldNamed(layout, "signature");
    return layout.hasSignatureSize && layout.signatureSize == 0 && signature != nullptr && signature->size == 0 &&
           signature->offset == size;
}

}  // namespace

UnsignedReading readUnsigned(const unsigned char* data, uint64_t size) {
    UnsignedReading out;
    const PackageInspection r = inspectBytes(data, size);
    if (!r.hasSignType) {
        out.problem = "it ends inside the 16-byte header";
        return out;
    }
    if (r.magic != PACKAGE_MAGIC) {
        out.problem = "it does not start with RUNE";
        return out;
    }
    if (r.version >= 2) {
        out.problem = "its version is " + std::to_string(r.version);
        return out;
    }
    const bool plain = fitsUnsigned(r.plain, size), certificate = fitsUnsigned(r.certificate, size);
    if (!plain && !certificate) {
        out.problem = r.plain.fit != LayoutFit::BROKEN || r.certificate.fit != LayoutFit::BROKEN
                          ? "it holds a signature already"
                          : "its length words do not end in a sign_len of 0 at the end of the file";
        return out;
    }
    if (!r.crcMatches) {
        out.problem = "its CRC-32 does not match its contents";
        return out;
    }
    const LayoutInspection& layout = certificate ? r.certificate : r.plain;
    UnsignedParts p;
    p.certificateLayout = certificate;
    p.type = r.signType;
    if (certificate) {
        const PackageField* cert = fieldNamed(layout, "certificate");
        p.certificateOffset = cert->offset;
        p.certificateSize = cert->size;
    }
    const PackageField* image = fieldNamed(layout, "image");
    p.imageOffset = image->offset;
    p.imageSize = image->size;
    p.signLenOffset = fieldNamed(layout, "sign_len")->offset;
    out.parts = p;
    return out;
}

std::optional<std::vector<unsigned char>> unsignedFormOf(const std::vector<unsigned char>& signedBytes,
                                                         bool certificateLayout) {
    const PackageInspection r = inspectBytes(signedBytes.data(), signedBytes.size());
    const LayoutInspection& layout = certificateLayout ? r.certificate : r.plain;
    const PackageField* signLen = fieldNamed(layout, "sign_len");
    if (layout.fit != LayoutFit::EXACT || signLen == nullptr) return std::nullopt;
    std::vector<unsigned char> out(signedBytes.begin(), signedBytes.begin() + (signLen->offset + 4));
    putLe32(out, signLen->offset, 0);
    putLe32(out, 4, crcFrom8(out));
    return out;
}

std::vector<unsigned char> sha1Of(const unsigned char* data, size_t size) {
    std::vector<unsigned char> md(kSha1Length);
    unsigned int len = 0;
    if (EVP_Digest(data, size, md.data(), &len, EVP_sha1(), nullptr) != 1 || len != kSha1Length)
        throw ToolError("SHA-1 is not available from OpenSSL");
    return md;
}

std::vector<unsigned char> sha1DigestInfo(const std::vector<unsigned char>& digest) {
    X509SigPtr info(X509_SIG_new());
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* octets = nullptr;
    unsigned char* der = nullptr;
    int len = -1;
    if (info) {
        X509_SIG_getm(info.get(), &algorithm, &octets);
        if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr) == 1 &&
            ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size())) == 1)
            len = i2d_X509_SIG(info.get(), &der);
    }
    OpenSslBytes owned(der);
    if (len <= 0) throw ToolError("the SHA-1 DigestInfo cannot be encoded (out of memory)");
    return std::vector<unsigned char>(der, der + len);
}

bool libraryVerifies(const unsigned char* covered, uint64_t coveredSize, const unsigned char* sig, uint64_t sigSize,
                     EVP_PKEY* key) {
    if (coveredSize > static_cast<uint64_t>(INT_MAX) || sigSize > SIGNATURE_MAX) return false;
    ScratchDirectory scratch;
    const std::string publicKey = scratch.write("signer.pub", publicKeyPem(key), 0600);
    DigitalSign engine;
    // verifyImg only reads both.
    return engine.verifyImg(const_cast<char*>(reinterpret_cast<const char*>(covered)), static_cast<int>(coveredSize),
                            const_cast<char*>(reinterpret_cast<const char*>(sig)), static_cast<int>(sigSize),
                            publicKey.c_str()) == 0;
}

bool packageVerifiesWithKey(const std::string& path, bool certificateLayout, EVP_PKEY* key) {
    FileBytes bytes(path, {"the new package", RC_OPEN_FAILED, RC_READ_FAILED});
    const PackageInspection r = inspectBytes(bytes.data(), bytes.size());
    const LayoutInspection& layout = certificateLayout ? r.certificate : r.plain;
    std::optional<SignedParts> parts = signedParts(layout);
    return layout.fit == LayoutFit::EXACT && r.crcMatches && parts &&
           libraryVerifies(bytes.data() + parts->coveredBegin, parts->coveredEnd - parts->coveredBegin,
                           bytes.data() + parts->signatureOffset, parts->signatureSize, key);
}

void writeSyncedFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw ToolError("cannot create " + path + ": " + systemError(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ToolError("cannot write " + path + ": " + systemError(errno));
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw ToolError("cannot write " + path + ": " + systemError(errno));
}

}  // namespace tool
