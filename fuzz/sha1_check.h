// What the collision-detecting SHA-1's fuzz target checks on every input,
// shared with the regression test that replays its findings.
//
// Input framing: the first byte's low three bits give how many piece sizes
// follow (0: the message comes in one piece), each as two little-endian bytes
// holding the size less one; the rest is the message, fed in those sizes over
// and over, with an empty piece before each.  Every way of running the
// detector must agree with the others on the digest and the verdict, and the
// digest must be OpenSSL's SHA-1.
#ifndef TESSEL_FUZZ_SHA1_CHECK_H
#define TESSEL_FUZZ_SHA1_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel_fuzz {

// An empty string when every invariant holds; otherwise what broke.
std::string checkSha1Detect(const uint8_t* data, size_t size);

}  // namespace tessel_fuzz

#endif
