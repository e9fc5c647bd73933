// What the verification steps learn, kept for a report only when the caller
// asked for one: without it every method returns at once.
#ifndef TESSEL_OPERATIONS_VERIFY_REPORT_H
#define TESSEL_OPERATIONS_VERIFY_REPORT_H

#include <cstdint>
#include <string>

#include "container/layout.h"
#include "operations/report_entry.h"
#include "operations/verify_steps.h"
#include "tessel.h"

namespace tessel {

class Findings {
public:
    Findings(VerificationReport* report, PackageStore& store, const VerifyRequest& request);

    bool wanted() const { return report_ != nullptr; }
    VerificationReport& report() { return *report_; }

    // The result `rc`, decided by `by`, with the sentence `words()` makes:
    // made only when a report is wanted.  Returns `rc`.
    template <class Words>
    int refuse(int rc, DecidedBy by, Words words) {
        return recordRefusal(report_, rc, by, words);
    }

    void header(const PackageHeader& header, uint32_t length);
    void place(PayloadPlace VerificationReport::*payload, uint32_t offset, uint32_t size);

    // The sentence of a failed package load in the store.
    int loadRefused(int rc);
    // The sentence of a length word at `wordAt`, named `field`, whose
    // payload does not fit the package.
    int lengthRefused(int rc, uint32_t wordAt, const char* field, const Layout& layout);
    // "PKG is truncated: it ends at ..." when the request's layout calls for
    // more bytes than the package holds, else "": a cut-short package fails
    // its CRC-32 before any length word is read.
    std::string cutShort() const;

    const std::string& package() const { return request_.package; }
    // The package's size, once loaded; known with or without a report.
    uint32_t packageLength() const { return length_; }
    // "PKG has the plain layout, not the certificate layout: " when the
    // other layout fits the package exactly, else "".
    std::string otherLayoutFits(const Layout& layout) const;

private:

    VerificationReport* report_;
    PackageStore& store_;
    const VerifyRequest& request_;
    uint32_t length_ = 0;
};

}  // namespace tessel

#endif
