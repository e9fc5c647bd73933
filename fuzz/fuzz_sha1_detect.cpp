// libFuzzer entry point: see sha1_check.h for the input framing and the checks.
#include <cstdio>
#include <cstdlib>

#include "sha1_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string broken = tessel_fuzz::checkSha1Detect(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
