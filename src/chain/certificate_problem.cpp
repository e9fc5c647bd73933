// Why a developer certificate would not pass the default chain check, in one
// sentence, for a signer that checks before it signs.
#include <openssl/x509.h>

#include <ctime>
#include <optional>

#include "chain/chain_check.h"
#include "chain/chain_outcome.h"
#include "crypto/certificate_text.h"
#include "crypto/trust_file.h"
#include "support/escape.h"
#include "support/guard.h"
#include "tessel.h"

namespace tessel {
namespace {

std::optional<std::string> validityProblem(const X509* cert, const std::string& label) {
    const ASN1_TIME* from = X509_get0_notBefore(cert);
    const ASN1_TIME* until = X509_get0_notAfter(cert);
    if (from == nullptr || until == nullptr) return label + " has an unreadable validity period";
    if (X509_cmp_current_time(from) > 0)
        return label + " is not valid before " + timeText(from, "unreadable") + " while this machine's clock says " +
               secondsText(std::time(nullptr));
    if (X509_cmp_current_time(until) < 0) return label + " expired on " + timeText(until, "unreadable");
    return std::nullopt;
}

// The dates and names give the precise sentence; the chain check that
// verification makes decides.
std::string problemOf(X509* cert, const std::string& label, X509* ca, const std::string& caPath) {
    if (auto problem = validityProblem(cert, label)) return *problem;
    if (auto problem = validityProblem(ca, "the CA certificate " + caPath)) return *problem;
    if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca)) != 0)
        return label + " is issued by " + nameText(X509_get_issuer_name(cert)) + ", not by the CA's " +
               nameText(X509_get_subject_name(ca)) + " (" + caPath + ")";
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return label + " holds " + withArticle(keyTypeName(key)) + " key; packages are signed with RSA keys only";
    if (developerCertificateChains(ca, caPath, cert, std::string(), nullptr, nullptr)) return std::string();
    return label + " does not chain to " + caPath +
           ": its signature, or the CA certificate's fitness to issue it, does not hold";
}

}  // namespace
}  // namespace tessel

int developerCertificateProblem(X509* cert, const std::string& label, X509* caCert, const std::string& caPath,
                                std::string& problem) {
    return tessel::withoutExceptions("developerCertificateProblem", [&] {
        if (cert == nullptr || caCert == nullptr) {
            tessel::logError("tessel, developerCertificateProblem, null argument.\n");
            return RC_OPEN_FAILED;
        }
        problem = tessel::escapedText(tessel::problemOf(cert, label, caCert, caPath));
        return RC_OK;
    });
}
