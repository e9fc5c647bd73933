// Verification, written once for every engine: the steps over the store that
// holds the package (the heap block, the temporary file, or what the direct
// engine's one pass kept).
#ifndef TESSEL_OPERATIONS_VERIFY_STEPS_H
#define TESSEL_OPERATIONS_VERIFY_STEPS_H

#include <cstdint>
#include <functional>
#include <string>

#include "crypto/signature_core.h"
#include "publish/publisher.h"
#include "support/file_access.h"
#include "support/owned.h"
#include "tessel.h"

namespace tessel {

// The check after signing: the trust, taken in hand before the package was
// written, stands in for the trust file, and the payloads go nowhere.
struct WrittenPackageCheck {
    PublicKeyInHand publicKey;   // verifies, except in the certificate layout with SIGN_TYPE_DEV
    CertificateInHand caCert;    // SIGN_TYPE_DEV: the chain's anchor, when `chain`; else with `caKey`
    bool chain = false;          // else the embedded certificate's key verifies unchained
    // The other types of the certificate layout: the CA certificate's key
    // verifies in place of `publicKey`, as it will for every verifier.
    bool caKey = false;
    TrustFileContents contents;  // what the public key file held instead, for a report
};

struct VerifyRequest {
    const std::string& package;
    const std::string& trust;  // the public key file, or the CA certificate file of the certificate layout
    const std::string& imageOut;
    const std::string* certOut;  // the certificate layout's certificate output; null for the plain layout
    const VerifyPolicy* policy = nullptr;  // a policy in force, or null for the default check
    VerificationReport* report = nullptr;  // filled as the steps go, when asked for
    WrittenPackageCheck* written = nullptr;  // the check after signing; its trust is used up
    const ProgressCallback* progress = nullptr;  // told as the package is read, when set
    bool payloadDigests = false;  // the report gives the payloads' SHA-256
    // The request calls' outputs: the payloads are written into its files,
    // which the caller publishes once the whole call succeeded; null for
    // the format's own functions, which write by name.
    Publisher* publisher = nullptr;
    // The package as an open file (the check after signing reads the file
    // it has not yet published); -1 to open `package` by name.
    int packageFd = -1;
    // The request API's rule: an empty output path writes that payload
    // nowhere, in every engine.  The methods of DigitalSign open what they
    // are given, an empty name too.
    bool emptyOutputsNowhere = false;
    // The caller's words for the policy's rules, when it gave any.
    const std::function<std::string(PolicyRule)>* ruleWords = nullptr;
};

// Where a package is checked.  Each method logs its own engine's lines; the
// lines both engines share are the step list's, under method().
class PackageStore {
public:
    virtual ~PackageStore() = default;
    virtual const char* method() const = 0;
    // Reads or stages the package whole; `length` is its size.  A package
    // too short for a header gives a header that fails the magic check in
    // memory, and RC_READ_FAILED (with its line) when staged.
    virtual int load(const std::string& package, PackageHeader& header, uint32_t& length) = 0;
    virtual uint32_t crc(uint32_t offset, uint32_t length) = 0;
    // Reads the length word at `offset`, named `field` in the lines, within
    // the engine's bounds.
    virtual int readLength(uint32_t offset, const char* field, uint32_t& value) = 0;
    // The word at `offset`, when the package holds all of it; logs nothing.
    // For the words of a report only: the steps read through readLength.
    virtual bool peekWord(uint32_t offset, uint32_t& value) = 0;
    // Writes `length` bytes at `offset` to `path`.
    virtual int extract(uint32_t offset, uint32_t length, const std::string& path) = 0;
    // Writes `length` bytes at `offset` into `out`, the publisher's file for
    // `path`, or null when it could not be had; logs as extract() would.
    virtual int extractInto(uint32_t offset, uint32_t length, PublishedOutput* out, const std::string& path) = 0;
    // The publisher's file for the output `path`: a new one for each payload.
    virtual PublishedOutput* outputFor(Publisher& publisher, const std::string& path) {
        PublishedOutput* failed = nullptr;
        return publisher.add(path, failed);
    }
    // The first PEM certificate in `length` bytes at `offset`, or null.
    // The steps never ask for more than CERT_SLOT_READ_LIMIT bytes.
    virtual X509Ptr certificate(uint32_t offset, uint32_t length) = 0;
    // The PEM certificates in `length` bytes at `offset`, in order, at most
    // CERT_SLOT_CERTIFICATES; null only when the list cannot be made.
    virtual CertStackPtr certificates(uint32_t offset, uint32_t length) = 0;
    // The SHA-256 of `length` bytes at `offset`, lower-case hex, or empty
    // when they cannot be had: for a report that asks, once accepted.
    virtual std::string payloadSha256(uint32_t offset, uint32_t length) = 0;
    // The longest certificate slot the store keeps whole.  A longer one is
    // refused where the slot would be parsed, since the certificates past
    // the store's share of it would go unseen.
    virtual uint32_t slotLimit() const { return UINT32_MAX; }
    // Reads sign_len at `offset` and the signature after it into `sig`.
    virtual int readSignature(uint32_t offset, unsigned char* sig, uint32_t& sigLen) = 0;
    // The primitives over the covered range, each true for a valid signature;
    // the key files were read before anything was written, and log as the
    // primitives that read them would.
    virtual bool verifiedByPublicKey(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                                     const PublicKeyInHand& key) = 0;
    virtual bool verifiedByCaCertificate(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                                         const CertificateInHand& caCert) = 0;
    virtual bool verifiedByCertificate(uint32_t coveredLength, const unsigned char* sig, uint32_t sigLen,
                                       X509* cert) = 0;
};

// Checks the package of `request` in `store` and writes its payloads out.
int verifySteps(PackageStore& store, const VerifyRequest& request);

// Opens the package of `request`: its descriptor when it has one, else by
// name through openInput.
Opened openPackage(const VerifyRequest& request, FilePtr& file);

// The steps in each engine's store, with its guard against exceptions.
int verifyInMemory(DigitalSign& engine, const VerifyRequest& request);
int verifyStaged(const VerifyRequest& request);
// The direct engine: one pass, no temporary file, outputs staged beside
// their names and renamed onto them only on RC_OK.
int verifyDirect(const VerifyRequest& request);

// The method an engine's lines are logged under, and the steps on it.
const char* verifyMethod(EngineKind engine);
int verifyOn(EngineKind engine, const VerifyRequest& request);

}  // namespace tessel

#endif
