// What the fuzz targets check on every input, shared with the regression
// test that replays their findings.
//
// Each check writes the input to a file in a private scratch directory, runs
// the library on it and compares the outcome with an oracle that does not use
// the library: the container is parsed here, its CRC-32 taken with zlib and
// its signature checked with OpenSSL's EVP interface.  A check returns an
// empty string when every invariant holds, and otherwise says what broke.
//
// Input framing of the two verification checks: the first byte holds flags,
// the rest is the container.  Flag 0x01 recomputes the container's CRC-32
// before the library sees it, so that mutations reach the checks behind it.
// The direct engine's check takes the same first byte, and 0x02 in it
// verifies the container as the certificate layout.
// The certificate check takes a first byte too: 0x01 wraps the rest, read as
// DER, into a PEM block; 0x02 loads the input as the trust anchor instead of
// as the certificate under test.
#ifndef TESSEL_FUZZ_HARNESS_H
#define TESSEL_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel_fuzz {

constexpr uint8_t MEND_CRC = 0x01;
constexpr uint8_t WRAP_DER = 0x01;
constexpr uint8_t AS_TRUST_ANCHOR = 0x02;
constexpr uint8_t CERT_LAYOUT = 0x02;

// The plain layout, verified with rsa1024.pub by both engines.
std::string checkVerifyPlain(const uint8_t* data, size_t size);
// The certificate layout, verified against ca.pem by both engines.
std::string checkVerifyCert(const uint8_t* data, size_t size);
// The direct engine against the in-memory engine on the same container, in
// the layout the first byte names: the same result code, and files only on
// RC_OK, the same as the in-memory engine's.
std::string checkDirect(const uint8_t* data, size_t size);
// getSignType, the exported function and the method.
std::string checkSignType(const uint8_t* data, size_t size);
// VerifyDCChain on arbitrary certificate bytes.
std::string checkChain(const uint8_t* data, size_t size);

// The fixtures the checks verify against, and the keys the seeds are signed
// with: the plain layout with rsa1024.key, the certificate layout with
// dev.key (type 0, dev.pem embedded) or ca.key (other types).
std::string fixturePath(const std::string& name);

}  // namespace tessel_fuzz

#endif
