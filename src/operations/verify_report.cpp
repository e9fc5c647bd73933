// The verification request's entry point, and the words of its report that
// the package's geometry makes.
#include "operations/verify_report.h"

#include "chain/policy_check.h"
#include "support/file_access.h"
#include "support/guard.h"

namespace tessel {

Findings::Findings(VerificationReport* report, PackageStore& store, const VerifyRequest& request)
    : report_(report), store_(store), request_(request) {
    if (report_ == nullptr) return;
    *report_ = VerificationReport();
    report_->layout = request.certOut != nullptr ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
}

void Findings::header(const PackageHeader& header, uint32_t length) {
    length_ = length;
    if (report_ == nullptr) return;
    report_->packageSize = length;
    if (length < HEADER_SIZE) return;
    report_->headerRead = true;
    report_->version = header.version;
    report_->signType = header.signType;
}

void Findings::place(PayloadPlace VerificationReport::*payload, uint32_t offset, uint32_t size) {
    if (report_ == nullptr) return;
    (report_->*payload) = PayloadPlace{true, offset, size, {}};
}

int Findings::loadRefused(int rc) {
    return refuse(rc, rc == RC_NO_MEMORY ? DecidedBy::LIBRARY : DecidedBy::PACKAGE_READ, [&] {
        uint64_t size = 0;
        if (!querySize(request_.package, size)) return request_.package + " cannot be opened as a regular file";
        const std::string is = request_.package + " is " + std::to_string(size) + " bytes";
        if (size > CONTAINER_LIMIT) return is + ", beyond the 2 GiB container limit";
        if (size < HEADER_SIZE) return is + ", shorter than the 16-byte header";
        if (rc == RC_NO_MEMORY) return is + ", more than this process could allocate";
        return is + " and could not be read whole (or its copy could not be staged)";
    });
}

std::string Findings::otherLayoutFits(const Layout& layout) const {
    Layout other = layout.withCertificate ? Layout::plain() : Layout::certificate();
    uint32_t sigLen = 0;
    if (other.withCertificate && !store_.peekWord(other.certSizeAt(), other.certLen)) return std::string();
    if (other.withCertificate && uint64_t(other.certAt()) + other.certLen > length_) return std::string();
    if (!store_.peekWord(other.packageSizeAt(), other.imageLen)) return std::string();
    if (uint64_t(other.imageAt()) + other.imageLen > length_) return std::string();
    if (!store_.peekWord(other.signLenAt(), sigLen) || uint64_t(other.signatureAt()) + sigLen != length_)
        return std::string();
    return request_.package + (other.withCertificate ? " has the certificate layout, not the plain layout: "
                                                     : " has the plain layout, not the certificate layout: ");
}

std::string Findings::cutShort() const {
    Layout layout = request_.certOut != nullptr ? Layout::certificate() : Layout::plain();
    uint64_t needed = 0;
    // The size the word at `at` and what it measures call for; false when the
    // store cannot tell (it does not hold the word, yet the file does).
    auto calledFor = [&](uint32_t at, uint32_t& value, uint64_t payloadAfter) {
        if (uint64_t(at) + WORD_SIZE > length_) {
            needed = uint64_t(at) + WORD_SIZE;
            return true;
        }
        if (!store_.peekWord(at, value)) return false;
        needed = uint64_t(at) + WORD_SIZE + value + payloadAfter;
        return true;
    };
    uint32_t sigLen = 0;
    const bool known = (!layout.withCertificate || calledFor(layout.certSizeAt(), layout.certLen, 0)) &&
                       (needed > length_ || calledFor(layout.packageSizeAt(), layout.imageLen, WORD_SIZE)) &&
                       (needed > length_ || calledFor(layout.signLenAt(), sigLen, 0));
    // A length word beyond the container limit is more likely wrong than cut.
    if (!known || needed <= length_ || needed > CONTAINER_LIMIT) return std::string();
    return request_.package + " is truncated: it ends at " + std::to_string(length_) + " bytes, short of the " +
           std::to_string(needed) + " bytes its length words call for";
}

int Findings::lengthRefused(int rc, uint32_t wordAt, const char* field, const Layout& layout) {
    return refuse(rc, DecidedBy::LENGTH_WORD, [&] {
        const std::string hint = otherLayoutFits(layout);
        const std::string ends = request_.package + " ends at offset " + std::to_string(length_);
        uint32_t value = 0;
        if (!store_.peekWord(wordAt, value) || uint64_t(wordAt) + WORD_SIZE >= length_)
            return hint + ends + ", inside or right after " + field + " at offset " + std::to_string(wordAt) +
                   ": the file is cut short";
        const std::string is = std::string(field) + " at offset " + std::to_string(wordAt) + " is " +
                               std::to_string(value);
        const uint64_t payloadAt = uint64_t(wordAt) + WORD_SIZE;
        if (std::string(field) == "sign_len" && value > SIGNATURE_MAX)
            return hint + is + ", more than the " + std::to_string(SIGNATURE_MAX) + "-byte maximum";
        if (payloadAt + value + WORD_SIZE > CONTAINER_LIMIT && payloadAt + value <= length_)
            return hint + is + ", which carries the package beyond the 2 GiB container limit";
        const uint64_t follow = length_ - payloadAt;
        return hint + is + " but only " + std::to_string(follow) + " bytes follow it: " + ends +
               ", short of the " + std::to_string(payloadAt + value) +
               " bytes the length words call for (cut short, or a wrong length word)";
    });
}

}  // namespace tessel

namespace tessel {

const char* verifyMethod(EngineKind engine) {
    switch (engine) {
        case EngineKind::STREAM: return "DigitalSign::verifyFromBuffer";
        case EngineKind::DIRECT: return "DirectEngine::verify";
        default: return "DigitalSign::verify";
    }
}

int verifyOn(EngineKind engine, const VerifyRequest& request) {
    DigitalSign memory;
    switch (engine) {
        case EngineKind::STREAM: return verifyStaged(request);
        case EngineKind::DIRECT: return verifyDirect(request);
        default: return verifyInMemory(memory, request);
    }
}

}  // namespace tessel

namespace tessel {
namespace {

// The payloads take their names, the certificate before the image (the
// order the format writes them in), once the package verified.  An output
// that cannot be published withdraws the ones before it.
int publishVerified(const char* method, Publisher& publisher, VerificationReport* report) {
    PublishedOutput* failed = nullptr;
    if (publisher.publishAll(failed)) return RC_OK;
    const std::string& path = failed->path();
    if (failed->refusal() == OutputRefusal::NAMES_AN_INPUT) {
        logError("tessel, %s, output names an input of the call, path : %s\n", method, path.c_str());
        return recordRefusal(report, RC_OPEN_FAILED, DecidedBy::OUTPUT_PATH, [&] {
            return "the output " + path + " names an input of the call (by name or through a link)";
        });
    }
    logError("tessel, %s, rename onto the output failed, path : %s\n", method, path.c_str());
    return recordRefusal(report, RC_WRITE_FAILED, DecidedBy::PAYLOAD_WRITE,
                         [&] { return "the verified payload could not be given the name " + path; });
}

}  // namespace
}  // namespace tessel

int verifyPackage(const VerificationRequest& request, VerificationReport* report) {
    using namespace tessel;
    const bool withCertificate = request.layout == PackageLayout::CERTIFICATE;
    VerifyRequest steps{request.package, request.trust, request.imageOut,
                        withCertificate ? &request.certOut : nullptr, policyInForce(request.policy), report};
    steps.progress = &request.progress;
    steps.payloadDigests = request.payloadDigests;
    const char* method = verifyMethod(request.engine);
    steps.emptyOutputsNowhere = true;
    steps.ruleWords = &request.ruleWords;
    // The engines run inside their own guard; this one tells the report
    // what that guard caught.
    return guardedWithReport(method, report, DecidedBy::LIBRARY, [&] {
        const OpenedInputs inputs;
        Publisher publisher;
        steps.publisher = &publisher;
        const int rc = verifyOn(request.engine, steps);
        return rc == RC_OK ? publishVerified(method, publisher, report) : rc;
    });
}
