#include "stream/range_certificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>

#include "chain/policy_check.h"
#include "crypto/library_context.h"
#include "stream/buffer_access.h"

namespace tessel {
namespace {

using BioMethodPtr = std::unique_ptr<BIO_METHOD, Deleter<BIO_meth_free>>;
using BioChainPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

struct RangeReader {
    Buffer* buffer;
    uint32_t position;
    uint32_t remaining;
};

int readRange(BIO* bio, char* out, size_t size, size_t* done) {
    auto* range = static_cast<RangeReader*>(BIO_get_data(bio));
    size_t want = std::min<size_t>(size, range->remaining);
    size_t got = BufferAccess::readAt(*range->buffer, range->position, out, want);
    range->position += static_cast<uint32_t>(got);
    range->remaining -= static_cast<uint32_t>(got);
    *done = got;
    return got > 0 ? 1 : 0;
}

long controlRange(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// A source BIO type of the library's own: not registered anywhere.
constexpr int RANGE_BIO_TYPE = 0x7F | BIO_TYPE_SOURCE_SINK;

// Hands `read` a line-buffered BIO over the range; what it returns, or an
// empty result when no BIO can be made.
template <class Result, class Read>
Result withRangeBio(Buffer& buffer, uint32_t offset, uint32_t length, Read read) {
    RangeReader range{&buffer, offset, length};
    BioMethodPtr method(BIO_meth_new(RANGE_BIO_TYPE, "tessel container range"));
    if (!method || BIO_meth_set_read_ex(method.get(), readRange) != 1 ||
        BIO_meth_set_ctrl(method.get(), controlRange) != 1)
        return Result();
    BioPtr source(BIO_new(method.get()));
    // PEM reading goes line by line, which the buffering filter provides.
    BioChainPtr lines(BIO_new(BIO_f_buffer()));
    if (!source || !lines) return Result();
    BIO_set_data(source.get(), &range);
    BIO_set_init(source.get(), 1);
    BIO_push(lines.get(), source.release());
    return read(lines.get());
}

}  // namespace

X509Ptr certificateFromRange(Buffer& buffer, uint32_t offset, uint32_t length) {
    return withRangeBio<X509Ptr>(buffer, offset, length, pemCertificate);
}

CertStackPtr certificatesFromRange(Buffer& buffer, uint32_t offset, uint32_t length) {
    return withRangeBio<CertStackPtr>(buffer, offset, length, certificatesFromBio);
}

}  // namespace tessel
