// The verification policy of tessel verify: the options that ask for it,
// read into the library's VerifyPolicy, and the tool's own look at the chain
// the policy asks for.  The library answers with a code and a log line; the
// tool rebuilds the same chain from the same files with the same OpenSSL
// calls, to name the reason of a refusal in one sentence and to report the
// chain that was built.
#ifndef TESSEL_TOOL_VERIFY_POLICY_H
#define TESSEL_TOOL_VERIFY_POLICY_H

#include "command_line.h"
#include "json_output.h"
#include "ossl.h"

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
    // policy are called; otherwise today's, unchanged.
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

// One certificate of a chain, and where it was read from: "the package" or
// the path of an anchor or intermediate file.
struct ChainLink {
    X509Ptr certificate;
    std::string from;
};

struct ChainCheck {
    bool checked = false;  // false when the package's certificate could not be read
    std::optional<std::string> problem;
    std::vector<ChainLink> chain;  // from the developer certificate up, as far as it was built
};

// The chain check the library makes of a certificate-layout package of type
// dev: under the policy when it is in force, otherwise today's (the first
// certificate of the CA file as the only anchor, the clock, nothing more).
ChainCheck checkChain(const std::string& package, const PolicyRequest& request);


// Why the policy in force refused a package with `rc`, in one sentence, or
// nothing when the tool cannot tell.  `trust` is -p's key or the first -C.
std::optional<std::string> policyRefusal(const std::string& package, bool certificateLayout,
                                         const std::string& trust, const PolicyRequest& request, int rc);

// The report's "policy" and "chain" members.
Json policyJson(const PolicyRequest& request, bool certificateLayout);
Json chainJson(const ChainCheck& check);

}  // namespace tool

#endif
