// What the signing steps learn, kept for a report and for the check after
// signing; the steps hold a SignFindings only when the request asks for
// either, so the existing entry points pay nothing.
#ifndef TESSEL_OPERATIONS_SIGN_REPORT_H
#define TESSEL_OPERATIONS_SIGN_REPORT_H

#include <cstdint>
#include <string>

#include "container/layout.h"
#include "crypto/signature_core.h"
#include "operations/report_entry.h"
#include "operations/sign_steps.h"
#include "tessel.h"

namespace tessel {

class SignFindings {
public:
    SignFindings(SigningReport* report, const SigningRequest& request);

    bool wanted() const { return report_ != nullptr; }
    // True once a step decided the outcome.
    bool decided() const { return decided_; }
    // The signing key file's key, filled by the signature step.
    SigningKeyFile& keyFile() { return key_; }

    // The result `rc`, decided by `by`, with the sentence `words()` makes:
    // made only when a report is wanted.  Returns `rc`.
    template <class Words>
    int refuse(int rc, SigningStep by, Words words) {
        decided_ = true;
        return recordRefusal(report_, rc, by, words);
    }

    // The sentences of each step's refusal.
    int prepareRefused(int rc);
    int payloadRefused(int rc, const std::string& path, uint64_t expected, uint32_t copied);
    int certificateRefused(bool scanned, const std::string& path);
    int signatureRefused();
    int stagingRefused(int rc);
    int outputRefused(int rc);
    int outputNamesAnInput();
    // The output could not be given its name once every check passed.
    int publishRefused(int rc);
    // A failure no step named: the streaming engine's staging file, or the guard.
    int undecided(int rc);

    // The complete container's geometry and fingerprints, before it goes out.
    void assembled(ContainerStore& store, const Layout& layout, uint32_t sigLen);
    // The sentence of success.
    void written();

private:
    std::string keyFileWords() const;

    SigningReport* report_;
    const SigningRequest& request_;
    SigningKeyFile key_;
    bool decided_ = false;
};

}  // namespace tessel

#endif
