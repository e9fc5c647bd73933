// The words and facts of a chain check's outcome.
#include "chain/chain_outcome.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <limits>

namespace tessel {
namespace {

// RFC 5280's names of the CRL entry reason codes.
const char* reasonName(long code) {
    static const char* const names[] = {"unspecified",          "keyCompromise",   "cACompromise",
                                        "affiliationChanged",   "superseded",      "cessationOfOperation",
                                        "certificateHold",      "unknown",         "removeFromCRL",
                                        "privilegeWithdrawn",   "aACompromise"};
    return code >= 0 && code < long(sizeof names / sizeof *names) ? names[code] : "unknown";
}

std::string revocationReason(X509_REVOKED* entry) {
    ASN1_ENUMERATED* reason =
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
    if (reason == nullptr) return "unspecified";
    const long code = ASN1_ENUMERATED_get(reason);
    ASN1_ENUMERATED_free(reason);
    return reasonName(code);
}

}  // namespace

std::string secondsText(int64_t seconds) {
    if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max())
        return "a time beyond this system's clock";
    const time_t at = static_cast<time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&at, &tm) == nullptr) return "a time beyond this system's clock";
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

CertificateFacts certificateFacts(X509* cert, int depth) {
    CertificateFacts facts = describeCertificate(cert);
    facts.depth = depth;
    return facts;
}

std::string ChainOutcome::notSelfSignedCa(const std::string& issuer) const {
    return "the CA certificate " + nameText(X509_get_subject_name(soleCa)) + " in " + soleCaFile +
           " is not self-signed (its issuer is " + issuer +
           "): the CA certificate must be self-signed; give its root as " +
           words(PolicyRule::ANCHORS, "the CA certificate") + " and this file as " +
           words(PolicyRule::INTERMEDIATES, "an intermediate of a policy");
}

std::string ChainOutcome::label(X509* cert, int depth) const {
    const std::string subject = cert != nullptr ? nameText(X509_get_subject_name(cert)) : std::string("unknown");
    if (depth == 0) return leafRole + " (" + subject + ")";
    const bool taken = size_t(depth) < chain.size() && chain[size_t(depth)].subject == subject;
    if (!taken) return "the CA certificate " + subject + " (depth " + std::to_string(depth) + ")";
    const CertificateFacts& c = chain[size_t(depth)];
    return "the CA certificate " + subject + " from " +
           (c.source == CertificateSource::PACKAGE ? std::string("the package") : c.file);
}

std::string ChainOutcome::crlFile(const X509_CRL* crl) const {
    for (const auto& [known, file] : crlFiles)
        if (known == crl) return " in " + file;
    return std::string();
}

namespace {

// The first CRL of `crls` that `cert`'s issuer signed.
X509_CRL* crlOfIssuer(STACK_OF(X509_CRL) * crls, X509* cert) {
    for (int i = 0; cert != nullptr && i < sk_X509_CRL_num(crls); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(crls, i);
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) == 0) return crl;
    }
    return nullptr;
}

}  // namespace

void ChainOutcome::takePath(X509_STORE_CTX* ctx, OriginOf origin) {
    chain.clear();
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx);
    for (int depth = 0; depth < sk_X509_num(path); ++depth) {
        X509* cert = sk_X509_value(path, depth);
        chain.push_back(certificateFacts(cert, depth));
        origin(cert, depth, chain.back());
    }
}

void ChainOutcome::takeFailure(X509_STORE_CTX* ctx, STACK_OF(X509_CRL) * crls) {
    const int error = X509_STORE_CTX_get_error(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    decidedBy = DecidedBy::CHAIN;
    const std::string who = label(cert, depth);
    const std::string issuer = cert != nullptr ? nameText(X509_get_issuer_name(cert)) : std::string("unknown");
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            sentence = who + " expired on " + timeText(X509_get0_notAfter(cert)) + when;
            return;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            sentence = who + " is not valid before " + timeText(X509_get0_notBefore(cert)) + when;
            return;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            if (soleCa != nullptr && depth > 0 && X509_cmp(cert, soleCa) == 0) {
                sentence = notSelfSignedCa(issuer);
                return;
            }
            sentence = who + " is issued by " + issuer + ", " + missingIssuer;
            if (unusedSlotCertificates > 0)
                sentence += "; the package carries " + std::to_string(unusedSlotCertificates) + " more certificate" +
                            (unusedSlotCertificates > 1 ? "s" : "") + ", which " +
                            words(PolicyRule::CHAIN_FROM_PACKAGE, "the policy's chain-from-package") + " would use";
            return;
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
            if (X509_CRL* crl = crlOfIssuer(crls, cert)) {
                sentence = "the CRL of " + issuer + crlFile(crl) +
                           (error == X509_V_ERR_CRL_HAS_EXPIRED
                                ? " is out of date since " + timeText(X509_CRL_get0_nextUpdate(crl))
                                : " is not valid before " + timeText(X509_CRL_get0_lastUpdate(crl))) +
                           when;
                rule = PolicyRule::CRLS;
                return;
            }
            break;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            sentence = who + " names " + issuer + " as its issuer, but its signature does not verify with that "
                       "certificate's key";
            return;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            sentence = "no CRL of " + issuer + " covers " + who +
                       ": with " + words(PolicyRule::CRLS, "the policy's CRLs") +
                       ", every certificate of the chain needs a CRL of its issuer";
            rule = PolicyRule::CRLS;
            return;
        case X509_V_ERR_CERT_REVOKED:
            for (int i = 0; cert != nullptr && i < sk_X509_CRL_num(crls); ++i) {
                X509_CRL* crl = sk_X509_CRL_value(crls, i);
                X509_REVOKED* entry = nullptr;
                if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) == 0 &&
                    X509_CRL_get0_by_cert(crl, &entry, cert) == 1)
                    return takeRevocation(cert, depth, crl, entry);
            }
            break;
        default: break;
    }
    sentence = "the chain of " + leafRole + " fails at " + who + ": " + X509_verify_cert_error_string(error);
}

void ChainOutcome::takeRevocation(X509* cert, int depth, X509_CRL* crl, X509_REVOKED* entry) {
    decidedBy = DecidedBy::CHAIN;
    rule = PolicyRule::CRLS;
    sentence = label(cert, depth) + " was revoked (CRL of " + nameText(X509_CRL_get_issuer(crl)) + crlFile(crl) +
               ", serial " +
               serialText(X509_REVOKED_get0_serialNumber(entry)) + ", reason " + revocationReason(entry) + ", since " +
               timeText(X509_REVOKED_get0_revocationDate(entry)) + ")";
}

void ChainOutcome::takeRule(DecidedBy by, const std::string& words, PolicyRule refusing) {
    decidedBy = by;
    rule = refusing;
    sentence = words;
}

std::string ChainOutcome::words(PolicyRule named, const std::string& standard) const {
    std::string given = ruleWords != nullptr && *ruleWords ? (*ruleWords)(named) : std::string();
    return given.empty() ? standard : given;
}

void ChainOutcome::issuerSoughtAmong(bool withPackage) {
    missingIssuer = "which is neither " + words(PolicyRule::ANCHORS, "a trust anchor") + " nor " +
                    words(PolicyRule::INTERMEDIATES, withPackage ? "an intermediate of the policy or of the package"
                                                                 : "an intermediate of the policy");
}

}  // namespace tessel
