// What a chain check found, in a form that both the library's log line and a
// verification report's sentence and facts are made from.
#ifndef TESSEL_CHAIN_CHAIN_OUTCOME_H
#define TESSEL_CHAIN_CHAIN_OUTCOME_H

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/certificate_text.h"
#include "crypto/function_ref.h"
#include "support/owned.h"
#include "tessel.h"

namespace tessel {

// Words for the facts of a report.
std::string secondsText(int64_t seconds);     // of a moment since 1970, as timeText
CertificateFacts certificateFacts(X509* cert, int depth);

// Where each certificate of a built path came from.
using OriginOf = FunctionRef<void(X509* cert, int depth, CertificateFacts& facts)>;

// Filled by a chain check only when a report asks for it: a check given
// none does what it did before, at no cost.
struct ChainOutcome {
    DecidedBy decidedBy = DecidedBy::CHAIN;
    PolicyRule rule = PolicyRule::NONE;  // the rule of the policy that refused
    std::string sentence;
    // The caller's words for the policy's rules (VerificationRequest::ruleWords),
    // when it gave any.
    const std::function<std::string(PolicyRule)>* ruleWords = nullptr;
    std::vector<CertificateFacts> chain;
    // How the check names what it was given: "the developer certificate"
    // for depth 0, and where an issuer it lacks would have had to be.
    std::string leafRole = "the developer certificate";
    std::string missingIssuer = "which is neither a trust anchor nor an intermediate of the policy";
    // The one CA certificate of a check without a policy: it must be
    // self-signed, and when it is not, that is the sentence of a missing
    // issuer above it.
    X509* soleCa = nullptr;
    std::string soleCaFile;
    // Under a policy in force: where the issuer could have come from, in the
    // caller's words when it gave them.
    void issuerSoughtAmong(bool withPackage);
    // What follows a validity date in a sentence: the moment the check
    // judged at, and where that moment came from.
    std::string when;
    // The certificates of the package's slot after the developer
    // certificate that the check was not asked to use.
    int unusedSlotCertificates = 0;
    // The file each CRL of the check came from.
    std::vector<std::pair<const X509_CRL*, std::string>> crlFiles;

    // The path `ctx` built, as far as it went, each certificate's origin
    // told by `origin`.
    void takePath(X509_STORE_CTX* ctx, OriginOf origin);
    // The sentence for the verification error `ctx` holds.
    void takeFailure(X509_STORE_CTX* ctx, STACK_OF(X509_CRL) * crls);
    // The sentence for `cert` (at `depth`) revoked by `entry` of `crl`.
    void takeRevocation(X509* cert, int depth, X509_CRL* crl, X509_REVOKED* entry);
    // A rule of the policy refused, in the rule's words.
    void takeRule(DecidedBy by, const std::string& words, PolicyRule refusing = PolicyRule::NONE);
    // How the sentence names `rule`: the caller's words, else `standard`.
    std::string words(PolicyRule rule, const std::string& standard) const;

    // "the developer certificate (CN=...)" at depth 0, "the CA certificate
    // CN=... from FILE" above it once the path is taken ("(depth 1)" before).
    std::string label(X509* cert, int depth) const;
    // The CA certificate is not self-signed, in the words of its fix.
    std::string notSelfSignedCa(const std::string& issuer) const;
    // " in FILE" for a CRL of crlFiles, else "".
    std::string crlFile(const X509_CRL* crl) const;
};

}  // namespace tessel

#endif
