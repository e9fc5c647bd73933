// Signing, written once for both engines: the steps over the store where the
// container is assembled (the heap block or the temporary file).
#ifndef TESSEL_OPERATIONS_SIGN_STEPS_H
#define TESSEL_OPERATIONS_SIGN_STEPS_H

#include <cstdint>
#include <string>

#include "container/layout.h"
#include "crypto/private_key_scan.h"
#include "crypto/signature_core.h"
#include "publish/publisher.h"
#include "support/owned.h"
#include "tessel.h"

namespace tessel {

class SignFindings;

struct SignRequest {
    const std::string& image;
    const std::string* cert;  // the certificate layout's certificate file; null for the plain layout
    const std::string& key;  // the private key file, unless `signer` signs
    SignType type;
    const std::string& output;
    const Signer* signer = nullptr;  // signs the digest in place of the key file
    SignFindings* findings = nullptr;  // what the steps learn, for a report or the check after signing
    // The unsigned package: the signer's digest is all that is wanted, and
    // sign_len 0 ends the container in place of a signature.
    bool withoutSignature = false;
    const ProgressCallback* progress = nullptr;  // told as the inputs are read, when set
    // The request calls' output: the container is written into its file,
    // published by the caller once every check passed; null for the
    // format's own functions, which write by name.
    Publisher* publisher = nullptr;
};

struct PayloadSizes {
    uint64_t image = 0;
    uint64_t cert = 0;
};

// Where a container is assembled.  Each method logs its own engine's lines;
// the lines both engines share are the step list's, under method().
class ContainerStore {
public:
    virtual ~ContainerStore() = default;
    // The operation named in the shared lines.
    virtual const char* method() const = 0;
    // Everything before the payloads: the inputs' sizes (refused beyond the
    // container limit), the block or file, and the header.
    virtual int prepare(const SignRequest& request, const Layout& layout, PayloadSizes& sizes) = 0;
    virtual int writeLength(uint32_t offset, uint32_t value) = 0;
    // Copies the file at `path`, `expected` bytes, in at `offset`; `copied`
    // counts what arrived.
    virtual int copyFileIn(uint32_t offset, uint32_t expected, const std::string& path, uint32_t& copied) = 0;
    // Feeds `length` bytes at `offset` to the finder; false when they cannot be read.
    virtual bool scan(uint32_t offset, uint32_t length, PrivateKeyBlockFinder& finder) = 0;
    // The signature over the covered range, into `sig`: its length, or below 1.
    // With `used`, the key read (or what the file held instead) goes there.
    virtual int sign(uint32_t coveredLength, unsigned char* sig, const std::string& key, SigningKeyFile* used) = 0;
    virtual int sign(uint32_t coveredLength, unsigned char* sig, const Signer& signer) = 0;
    virtual int writeSignature(uint32_t offset, const unsigned char* sig, uint32_t sigLen) = 0;
    // Stores the CRC-32 of byte 8 up to `end` in the header.
    virtual int sealCrc(uint32_t end) = 0;
    // Writes the first `end` bytes, the whole container, to `output`.
    virtual int writeOut(uint32_t end, const std::string& output) = 0;
    // The same into `out`, the publisher's file for `output`, or null when
    // it could not be had; logs as writeOut() would.
    virtual int writeInto(uint32_t end, PublishedOutput* out, const std::string& output) = 0;
    // The first PEM certificate in `length` bytes at `offset` (never more
    // than CERT_SLOT_READ_LIMIT are read), or null: for a report only.
    virtual X509Ptr certificate(uint32_t offset, uint32_t length) = 0;
};

// The refusal of an output that names an input of the call: its line, and
// the report's step and sentence.
int outputNamesAnInput(const char* method, const SignRequest& request);

// Builds the container of `request` in `store` and writes it out.
int signSteps(ContainerStore& store, const SignRequest& request);

// The steps in each engine's store.
int signInMemory(DigitalSign& engine, const SignRequest& request);
int signStaged(const SignRequest& request);
// The direct engine: the inputs read once and the container written once,
// into a private file beside the output that is renamed onto it when whole.
int signDirect(const SignRequest& request);

}  // namespace tessel

#endif
