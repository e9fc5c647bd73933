// The developer-certificate check under a verification policy in force, and
// the key-strength check the other layouts and types share with it.
#ifndef TESSEL_CHAIN_POLICY_CHECK_H
#define TESSEL_CHAIN_POLICY_CHECK_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chain_outcome.h"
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

// The policy of a call when it asks for more than the default check (one
// anchor, the CA file's first certificate), or null: a default-constructed
// policy leaves the call on the default path exactly.
const VerifyPolicy* policyInForce(const VerifyPolicy& policy);

// The first PEM certificates `bio` holds, in order, up to the first block
// that is not one and at most CERT_SLOT_CERTIFICATES of them: the reader of
// a package's certificate slot.  Null only when the list itself cannot be
// made.
CertStackPtr certificatesFromBio(BIO* bio);

// The same over `length` bytes at `data`.
CertStackPtr certificatesFromBytes(const unsigned char* data, uint32_t length);

// True when `key` is RSA with at least `minBits` bits (any key when 0).
bool keyLongEnough(EVP_PKEY* key, uint32_t minBits, Reason& why);

// The trust files a policy in force names, read before the call writes
// anything: the anchors (the CA certificate file's first certificate, as
// without a policy, and every certificate of each file in `anchors`), the
// intermediates and the CRLs.  Reading stops at the first file that yields
// nothing of its kind; the checks report it where they would have come to
// that file.
class PolicyInputs {
public:
    // `caCert` is the CA certificate file's first certificate (null when it
    // holds none), `caPath` its name.
    void load(const VerifyPolicy& policy, X509* caCert, const std::string& caPath);

    // False, with the reason, when a file of the anchors, or of the
    // intermediates, or any file at all, yielded nothing.
    bool anchorsAndIntermediatesRead(Reason& why) const { return readUpTo(Stage::Intermediates, why); }
    bool allRead(Reason& why) const { return readUpTo(Stage::Crls, why); }
    // The rule whose file yielded nothing; NONE when every file was read.
    PolicyRule unreadRule() const;

    STACK_OF(X509) * anchors() const { return anchors_.get(); }
    STACK_OF(X509) * intermediates() const { return intermediates_.get(); }
    STACK_OF(X509_CRL) * crls() const { return crls_.get(); }
    // The file an anchor or intermediate of the lists above came from.
    void originOf(X509* cert, CertificateFacts& facts) const;
    // The file each CRL came from, into the outcome's sentences.
    void crlOrigins(ChainOutcome& outcome) const;

private:
    // In the order the files are read.
    enum class Stage { None, Anchors, Intermediates, Crls };
    Stage readFiles(const VerifyPolicy& policy, X509* caCert, const std::string& caPath);
    bool readUpTo(Stage stage, Reason& why) const;

    CertStackPtr anchors_, intermediates_;
    CrlStackPtr crls_;
    std::vector<std::string> anchorFiles_, intermediateFiles_;  // one per certificate, in order
    std::vector<std::string> crlFiles_;                         // one per CRL, in order
    Stage failed_ = Stage::None;
    Reason why_;
};

// The check of the developer certificate `cert` (parsed once from the
// package; null when none could be) under `policy`: the path to an anchor
// through the intermediates and, when the policy asks for it, the
// certificates after the first one in `slot` (the package's slot; null when
// it could not be read), then revocation, time, strength and purpose.
// An `outcome` learns what was found, the path among it.
bool developerCertificateAccepted(const VerifyPolicy& policy, const PolicyInputs& inputs, X509* cert,
                                  STACK_OF(X509) * slot, Reason& why, ChainOutcome* outcome = nullptr);

// The check of the CA certificate whose own key verifies the other types of
// the certificate layout: every file the policy names read, the certificate
// valid at the policy's time and not revoked by the CRLs (when any are
// given), its key long enough.
bool caCertificateAccepted(const VerifyPolicy& policy, const PolicyInputs& inputs, X509* caCert, Reason& why,
                           ChainOutcome* outcome = nullptr);

}  // namespace tessel

#endif
