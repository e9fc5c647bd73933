// The direct engine's signing as the tests call it: through the signing
// request, the only way in, with the arguments of signWith.
#ifndef TESSEL_TESTS_SUPPORT_DIRECT_SIGNING_H
#define TESSEL_TESTS_SUPPORT_DIRECT_SIGNING_H

#include <string>
#include <vector>

#include "support/engines.h"
#include "tessel.h"

namespace testing_support {

inline const char* DIRECT_SIGN = "DirectEngine::sign";

// The request signWith's call makes, on `engine`; `signer` in place of the
// key file when set.
SigningRequest signingRequest(EngineKind engine, Layout l, const std::string& image, const std::string& output,
                              const std::string& key, const std::string& cert, SignType type,
                              const Signer* signer = nullptr);

// One direct signing, key file or `signer`.
int signDirectly(Layout l, const std::string& image, const std::string& output, const std::string& key,
                 const std::string& cert, SignType type, const Signer* signer = nullptr);

}  // namespace testing_support

#endif
