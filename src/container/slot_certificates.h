// The certificates of a package's slot, described for inspectPackage.
#ifndef TESSEL_CONTAINER_SLOT_CERTIFICATES_H
#define TESSEL_CONTAINER_SLOT_CERTIFICATES_H

#include <cstdint>
#include <vector>

#include "tessel.h"

namespace tessel {

// The PEM certificates of the `length` slot bytes at `slot`, as verification
// reads them (at most CERT_SLOT_CERTIFICATES), or failing any, the DER
// certificate at its start; empty when there is none.
std::vector<CertificateFacts> slotCertificates(const unsigned char* slot, uint32_t length);

}  // namespace tessel

#endif
