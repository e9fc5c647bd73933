// The verification policy of tessel verify: the options that ask for it,
// read into the library's VerifyPolicy.  The library judges the chain and
// reports what it built and why it refused; the tool only names the options.
#ifndef TESSEL_TOOL_VERIFY_POLICY_H
#define TESSEL_TOOL_VERIFY_POLICY_H

#include "command_line.h"
#include "json_output.h"

#include <tessel.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct PolicyRequest {
    std::vector<std::string> caCerts;  // every -C, in order; the first is the CA argument
    VerifyPolicy policy;               // its anchors are the -C files after the first
    // Several -C, or any policy option: the entry points that take the
    // policy are called; otherwise those without one.
    bool inForce = false;
    std::string timeOption;  // "--at", "--not-before", "--no-check-time" or empty
};

// Reads -C and the policy options.  Throws UsageError for a malformed value,
// conflicting time options, and chain options given with the plain layout.
PolicyRequest parsePolicy(const ParsedOptions& opts, bool certificateLayout);

// RFC 3339 in UTC ("2026-03-01T00:00:00Z", fractions of a second dropped) or
// "@SECONDS" since 1970-01-01T00:00:00Z; nothing when `text` is neither.
std::optional<int64_t> parseTime(const std::string& text);
// RFC 3339 in UTC, for any 64-bit time (not limited by the system's time_t).
std::string rfc3339(int64_t seconds);

// The report's "policy" member.
Json policyJson(const PolicyRequest& request, bool certificateLayout);

}  // namespace tool

#endif
