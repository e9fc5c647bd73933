// The developer-certificate check both engines run for SIGN_TYPE_DEV.
#ifndef TESSEL_CHAIN_CHAIN_CHECK_H
#define TESSEL_CHAIN_CHAIN_CHECK_H

#include <string>
#include <vector>

#include "tessel.h"

namespace tessel {

// True when the certificate file `devCert` chains to the CA certificate file
// `caCert`, the only trust anchor.
inline bool chainsToCa(const std::string& caCert, const std::string& devCert) {
    VerifyDCChain chain;
    chain.init(std::vector<std::string>{caCert});
    return chain.verify(devCert);
}

}  // namespace tessel

#endif
