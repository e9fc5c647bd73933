// What the entry points that fill a report share: a refusal is written into
// the report only when one is wanted, and a failure the exception guard
// caught is told there too.
#ifndef TESSEL_OPERATIONS_REPORT_ENTRY_H
#define TESSEL_OPERATIONS_REPORT_ENTRY_H

#include <string>

#include "support/escape.h"
#include "support/guard.h"

namespace tessel {

// The result `rc`, decided by `by`, with the sentence `words()` makes: made
// only when there is a report.  Returns `rc`.
template <class Report, class Step, class Words>
int recordRefusal(Report* report, int rc, Step by, Words words) {
    if (report == nullptr) return rc;
    report->result = rc;
    report->decidedBy = by;
    report->sentence = words();
    return rc;
}

// The sentences name the caller's files and quote certificates: a control
// character there is escaped before the report reaches the caller.
inline void escapeReportText(VerificationReport& report) {
    escapeInPlace(report.sentence);
}

inline void escapeReportText(SigningReport& report) {
    escapeInPlace(report.sentence);
    escapeReportText(report.check);
}

// `body` inside the guard of `where`; when the guard caught what failed
// inside, the report says so, decided by `library`.
template <class Report, class Step, class Body>
int guardedWithReport(const char* where, Report* report, Step library, Body&& body) noexcept {
    const int rc = withoutExceptions(where, [&] {
        const int result = body();
        if (report != nullptr) escapeReportText(*report);
        return result;
    });
    if (report != nullptr && report->result != rc)
        withoutExceptions(where, [&] { return recordRefusal(report, rc, library, [] { return std::string("out of memory"); }); });
    return rc;
}

}  // namespace tessel

#endif
