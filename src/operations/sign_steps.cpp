#include "operations/sign_steps.h"

#include "operations/sign_report.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"

namespace tessel {
namespace {

// True when the file at `path` now holds fewer bytes than were read from it:
// it was cut short while it was read, and a read that raced with the cut may
// have delivered zeros for bytes past its new end.
bool shrankWhileRead(const std::string& path, uint32_t copied) {
    uint64_t now = 0;
    return querySize(path, now) && now < copied;
}

// What the steps tell the findings, when the request keeps any: `rc` as it is
// otherwise.
template <class Note>
int noted(const SignRequest& request, int rc, Note note) {
    return request.findings != nullptr ? note(*request.findings) : rc;
}

// Places a payload's length word at `offset` and the file's bytes after it.
// A file that is no longer the size it had when it was measured is refused.
int placePayload(ContainerStore& store, const SignRequest& request, uint32_t offset, uint64_t expected,
                 const std::string& path, uint32_t& copied) {
    int rc = store.writeLength(offset, static_cast<uint32_t>(expected));
    if (rc != RC_OK) {
        logError("tessel, %s, writeLengthToBuf failed.\n", store.method());
        return noted(request, rc, [&](SignFindings& f) { return f.stagingRefused(rc); });
    }
    rc = store.copyFileIn(offset + WORD_SIZE, static_cast<uint32_t>(expected), path, copied);
    if (rc == RC_OK && (copied != expected || shrankWhileRead(path, copied))) rc = RC_READ_FAILED;
    if (rc != RC_OK) {
        logError("tessel, %s, loadFileToBuf failed, file : %s\n", store.method(), path.c_str());
        return noted(request, rc, [&](SignFindings& f) { return f.payloadRefused(rc, path, expected, copied); });
    }
    return RC_OK;
}

// A certificate file that holds a private key would publish that key in
// every package: refused before anything is written.  The bytes examined are
// the ones copied in, so the file cannot change between check and use.
int refusePrivateKey(ContainerStore& store, const SignRequest& request, uint32_t offset, uint32_t length) {
    const std::string& path = *request.cert;
    PrivateKeyBlockFinder finder;
    bool scanned = store.scan(offset, length, finder);
    if (scanned && !finder.finish()) return RC_OK;
    if (scanned)
        logError("tessel, %s, certificate file holds a private key, file : %s\n", store.method(), path.c_str());
    logError("tessel, %s, Image signing failed.\n", store.method());
    return noted(request, RC_SIGN_FAILED, [&](SignFindings& f) { return f.certificateRefused(scanned, path); });
}

// The whole container into the publisher's file for the output (the direct
// engine's, made as it began; else one made now), which the caller
// publishes once every check passed.
int writePublished(ContainerStore& store, const SignRequest& request, uint32_t end) {
    PublishedOutput* failed = nullptr;
    PublishedOutput* out = request.publisher->find(request.output);
    if (out == nullptr) out = request.publisher->add(request.output, failed);
    if (failed != nullptr && failed->refusal() == OutputRefusal::NAMES_AN_INPUT)
        return outputNamesAnInput(store.method(), request);
    const int rc = store.writeInto(end, out, request.output);
    if (rc == RC_OK) return RC_OK;
    logError("tessel, %s, writeBufToFile failed.\n", store.method());
    return noted(request, rc, [&](SignFindings& f) { return f.outputRefused(rc); });
}

// Signs the covered range, appends sign_len and the signature, stores the
// CRC-32 and writes the container out.
int signAndWrite(ContainerStore& store, const Layout& layout, const SignRequest& request) {
    unsigned char sig[SIGNATURE_MAX] = {};
    SigningKeyFile* used = request.findings != nullptr ? &request.findings->keyFile() : nullptr;
    int sigLen = request.signer != nullptr ? store.sign(layout.coveredLength(), sig, *request.signer)
                                           : store.sign(layout.coveredLength(), sig, request.key, used);
    if (sigLen < 1) {
        logError("tessel, %s, Image signing failed.\n", store.method());
        return noted(request, RC_SIGN_FAILED, [&](SignFindings& f) { return f.signatureRefused(); });
    }
    if (request.withoutSignature) sigLen = 0;
    auto staging = [&](int rc) { return noted(request, rc, [&](SignFindings& f) { return f.stagingRefused(rc); }); };
    int rc = store.writeLength(layout.signLenAt(), static_cast<uint32_t>(sigLen));
    if (rc != RC_OK) {
        logError("tessel, %s, writeLengthToBuf failed.\n", store.method());
        return staging(rc);
    }
    if (sigLen > 0 && (rc = store.writeSignature(layout.signatureAt(), sig, static_cast<uint32_t>(sigLen))) != RC_OK)
        return staging(rc);
    const uint32_t end = layout.end(static_cast<uint32_t>(sigLen));
    if ((rc = store.sealCrc(end)) != RC_OK) return staging(rc);
    if (request.findings != nullptr) request.findings->assembled(store, layout, static_cast<uint32_t>(sigLen));
    if (request.publisher != nullptr) return writePublished(store, request, end);
    rc = store.writeOut(end, request.output);
    if (rc != RC_OK) {
        logError("tessel, %s, writeBufToFile failed.\n", store.method());
        return noted(request, rc, [&](SignFindings& f) { return f.outputRefused(rc); });
    }
    return RC_OK;
}

}  // namespace

int outputNamesAnInput(const char* method, const SignRequest& request) {
    logError("tessel, %s, output names an input of the call, path : %s\n", method, request.output.c_str());
    return noted(request, RC_OPEN_FAILED, [&](SignFindings& f) { return f.outputNamesAnInput(); });
}

int signSteps(ContainerStore& store, const SignRequest& request) {
    // Every file the steps open is an input no output may land on.
    const OpenedInputs inputs;
    Layout layout = request.cert != nullptr ? Layout::certificate() : Layout::plain();
    PayloadSizes sizes;
    int rc = store.prepare(request, layout, sizes);
    if (rc != RC_OK) return noted(request, rc, [&](SignFindings& f) { return f.prepareRefused(rc); });
    if (layout.withCertificate) {
        if ((rc = placePayload(store, request, layout.certSizeAt(), sizes.cert, *request.cert, layout.certLen)) !=
            RC_OK)
            return rc;
        // The scan's windows are allocated as it starts.
        if ((rc = withoutExceptions(store.method(), [&] {
                 return refusePrivateKey(store, request, layout.certAt(), layout.certLen);
             })) != RC_OK)
            return rc;
    }
    if ((rc = placePayload(store, request, layout.packageSizeAt(), sizes.image, request.image, layout.imageLen)) !=
        RC_OK)
        return rc;
    return signAndWrite(store, layout, request);
}

}  // namespace tessel
