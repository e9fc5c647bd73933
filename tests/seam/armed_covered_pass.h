// The covered pass of the engines that test_covered_seam builds: the
// library's, except that a test can arm it with bytes that its digest takes
// in front of the covered range.  Armed with a collision file, it makes the
// detector find an attack in any package, which no real package can hold (an
// attack is made for one chaining value, and the header comes first).  It
// counts the signature steps it answered, so that an engine whose covered
// range were hashed anywhere but in its one pass fails the test.
#ifndef TESSEL_TESTS_SEAM_ARMED_COVERED_PASS_H
#define TESSEL_TESTS_SEAM_ARMED_COVERED_PASS_H

#include <vector>

namespace seam {

// Every covered range fed to a pass after this call has `bytes` digested
// ahead of it; empty disarms.
void arm(std::vector<unsigned char> bytes);
// The signature steps the pass's digest answered since the last arm().
int answered();

}  // namespace seam

#endif
