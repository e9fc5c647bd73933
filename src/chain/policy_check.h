// The developer-certificate check under a verification policy in force, and
// the key-strength check the other layouts and types share with it.
#ifndef TESSEL_CHAIN_POLICY_CHECK_H
#define TESSEL_CHAIN_POLICY_CHECK_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "support/owned.h"
#include "tessel.h"

namespace tessel {

// Why a policy refused, in words, for the one log line of the refusal.  Held
// in place, so that a refusal allocates nothing.
class Reason {
public:
    // Records the reason; always false, for `return why.refuse(...)`.
    bool refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Adds to the reason already recorded; always false.
    bool append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* text() const { return text_; }

private:
    // Room for a path of PATH_MAX bytes and the words around it.
    char text_[4608] = {};
};

// The policy of a call when it asks for more than today's check, or null: a
// default-constructed policy leaves the call on today's path exactly.
const VerifyPolicy* policyInForce(const VerifyPolicy& policy);

// Every PEM certificate `bio` holds, in order, up to the first block that is
// not one; null only when the list itself cannot be made.
CertStackPtr certificatesFromBio(BIO* bio);

// The same over `length` bytes at `data`.
CertStackPtr certificatesFromBytes(const unsigned char* data, uint32_t length);

// True when `key` is RSA with at least `minBits` bits (any key when 0).
bool keyLongEnough(EVP_PKEY* key, uint32_t minBits, Reason& why);

// The check of the developer certificate `cert` (parsed once from the
// package; null when none could be) under `policy`: the path to an anchor of
// `caCert` or `policy.anchors`, through `policy.intermediates` and, when the
// policy asks for it, the certificates after the first one in `slot` (every
// certificate of the package's slot; null when it could not be read), then
// revocation, time, strength and purpose.
bool developerCertificateAccepted(const VerifyPolicy& policy, const std::string& caCert, X509* cert,
                                  STACK_OF(X509) * slot, Reason& why);

}  // namespace tessel

#endif
