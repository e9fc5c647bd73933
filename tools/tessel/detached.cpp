#include "detached.h"

#include "files.h"
#include "outcome.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>

namespace tool {
namespace {
using X509SigPtr = std::unique_ptr<X509_SIG, tessel::Deleter<X509_SIG_free>>;
}  // namespace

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

bool isSha1DigestInfo(const std::vector<unsigned char>& bytes) {
    // Every SHA-1 DigestInfo shares the encoding in front of the digest.
    const std::vector<unsigned char> model = sha1DigestInfo(std::vector<unsigned char>(kSha1Length, 0));
    return bytes.size() == model.size() &&
           std::equal(model.begin(), model.end() - kSha1Length, bytes.begin());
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
