// Where the signature of a package lies and what it covers, from the
// library's inspection of the package.
#ifndef TESSEL_TOOL_DIAGNOSIS_H
#define TESSEL_TOOL_DIAGNOSIS_H

#include "package_map.h"

#include <optional>

namespace tool {

// Where the signature and the range it covers lie in a layout that fits.
struct SignedParts {
    uint64_t coveredBegin = 8, coveredEnd = 0;
    uint64_t signatureOffset = 0, signatureSize = 0;
};
std::optional<SignedParts> signedParts(const LayoutInspection& layout);

}  // namespace tool

#endif
