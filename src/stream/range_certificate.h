// The developer certificate as the temporary file holds it.
#ifndef TESSEL_STREAM_RANGE_CERTIFICATE_H
#define TESSEL_STREAM_RANGE_CERTIFICATE_H

#include <cstdint>

#include "support/owned.h"
#include "tessel.h"

namespace tessel {

// The first PEM certificate in `length` bytes of the temporary file at
// `offset`, or null.  Read through a small bounded reader, so that memory
// stays the same however long the range is, and never past its end.
X509Ptr certificateFromRange(Buffer& buffer, uint32_t offset, uint32_t length);

// Every PEM certificate in the range, in order; null only when the list
// cannot be made.
CertStackPtr certificatesFromRange(Buffer& buffer, uint32_t offset, uint32_t length);

}  // namespace tessel

#endif
