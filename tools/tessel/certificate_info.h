// The developer certificate embedded in a package, parsed for the tool's
// checks (the library's inspection describes it).
#ifndef TESSEL_TOOL_CERTIFICATE_INFO_H
#define TESSEL_TOOL_CERTIFICATE_INFO_H

#include "ossl.h"

#include <cstddef>
#include <string>

namespace tool {

// Reads the first certificate in `size` bytes at `data`, PEM or DER.  PEM
// blocks are read without a pass-phrase prompt.
X509Ptr parseCertificate(const unsigned char* data, size_t size, std::string* encoding = nullptr);

}  // namespace tool

#endif
