// Why the library refused a package, worked out from the inputs after the
// fact: the library returns a code, the person at the terminal needs the
// cause.  Also the check that a freshly signed package verifies.
#ifndef TESSEL_TOOL_DIAGNOSIS_H
#define TESSEL_TOOL_DIAGNOSIS_H

#include "ossl.h"
#include "package_map.h"

#include <optional>
#include <string>

namespace tool {

// Where the signature and the range it covers lie in a layout that fits.
struct SignedParts {
    uint64_t coveredBegin = 8, coveredEnd = 0;
    uint64_t signatureOffset = 0, signatureSize = 0;
};
std::optional<SignedParts> signedParts(const LayoutInspection& layout);

enum class SignatureMatch {
    Verifies,
    OtherKey,         // the signature was not made with this key
    ChangedContents,  // made with this key, over other bytes
};
SignatureMatch matchSignature(const unsigned char* data, const SignedParts& parts, EVP_PKEY* key);

struct VerifyInputs {
    std::string package;
    bool certificateLayout = false;
    std::string trust;  // -p PUBKEY or -C CACERT
    // Verified under a policy: its chain is not today's, and the policy's
    // own diagnosis (verify_policy.h) names what it refused.
    bool policy = false;
};

// One sentence for a refused package, or nothing when the inputs show no more
// than the library's code already says.
std::optional<std::string> explainRefusal(const VerifyInputs& in, int rc);

// The key a verified package was checked with: the public key (plain
// layout), the embedded certificate's (type dev) or the CA certificate's.
PkeyPtr keyThatVerified(const VerifyInputs& in);

}  // namespace tool

#endif
