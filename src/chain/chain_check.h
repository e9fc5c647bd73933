// The developer-certificate check, shared by VerifyDCChain and both engines.
#ifndef TESSEL_CHAIN_CHAIN_CHECK_H
#define TESSEL_CHAIN_CHAIN_CHECK_H

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "chain/chain_outcome.h"
#include "support/owned.h"

namespace tessel {

// The first PEM certificate in the file at `path`, or null when the file
// cannot be opened, is not a regular file or holds none.
X509Ptr certificateFromFile(const std::string& path);

// The first PEM certificate in `length` bytes at `data`, or null.
X509Ptr certificateFromBytes(const unsigned char* data, uint32_t length);

// The trusted list loaded from `count` files: the first certificate of each,
// files that hold none logged (as VerifyDCChain::init) and skipped.  Null
// only when the list itself cannot be made.
CertStackPtr loadTrustedList(const std::string* paths, size_t count);

// False for an issuer of a path whose RSA key would have verified a forged
// certificate signature (see exponentSound); keys of other kinds are judged
// by the chain check itself.
bool issuerKeySound(X509* issuer);

// True when `cert` chains to the trusted list alone, within its validity,
// every issuer's key sound.  With an `outcome`, the path and the cause of a
// failure go there too; each trusted issuer counts as from `anchorFile`.
// `untrusted` (null for none) offers issuers that must themselves chain.
bool chainsTo(STACK_OF(X509) * trusted, X509* cert, ChainOutcome* outcome = nullptr,
              const std::string& anchorFile = std::string(), STACK_OF(X509) * untrusted = nullptr);

// The engines' check of the developer certificate a container carries,
// already parsed from the container's own bytes (null when none could be),
// against `caCert` alone: the first certificate of the CA certificate file
// `caPath`, read before anything was written (null when it held none).
// Logs what VerifyDCChain would for those files, `certPath` holding the
// developer certificate's bytes.  An `outcome` learns what was found.
// `untrusted` (null for none: the default check) offers the package's own
// intermediates, as the check after signing takes the slot's.
bool developerCertificateChains(X509* caCert, const std::string& caPath, X509* cert, const std::string& certPath,
                                ChainOutcome* outcome = nullptr, STACK_OF(X509) * untrusted = nullptr);

}  // namespace tessel

#endif
