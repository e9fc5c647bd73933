// Verification under a policy: several anchors, intermediates, CRLs, a
// time of the caller's choice, key strength and the code-signing purpose.
#include "chain/policy_check.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "chain/chain_check.h"
#include "container/layout.h"
#include "crypto/function_ref.h"
#include "crypto/library_context.h"
#include "support/file_access.h"

namespace tessel {

bool Reason::refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text_, sizeof text_, format, args);
    va_end(args);
    return false;
}

bool Reason::append(const char* format, ...) {
    const size_t used = std::strlen(text_);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text_ + used, sizeof text_ - used, format, args);
    va_end(args);
    return false;
}

const VerifyPolicy* policyInForce(const VerifyPolicy& policy) {
    const bool nothingAsked = policy.anchors.empty() && policy.intermediates.empty() && !policy.chainFromPackage &&
                              policy.crls.empty() && !policy.codeSigning && policy.minRsaBits == 0 &&
                              policy.timeCheck == PolicyTime::CLOCK;
    return nothingAsked ? nullptr : &policy;
}

namespace {

// OpenSSL reports the end of its input as an error; a reader that stops
// there leaves the thread's error queue as it found it.
class ErrorMark {
public:
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() { ERR_pop_to_mark(); }
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
};

// Appends the PEM certificates `bio` holds to `into`, at most `most` of
// them: the count, or -1 when one cannot be kept.
int appendCertificates(BIO* bio, STACK_OF(X509) * into, int most = std::numeric_limits<int>::max()) {
    ErrorMark mark;
    int count = 0;
    for (X509Ptr cert; (cert = pemCertificate(bio));) {
        if (sk_X509_push(into, cert.get()) <= 0) return -1;
        cert.release();
        if (++count == most) break;
    }
    return count;
}

int appendCrls(BIO* bio, STACK_OF(X509_CRL) * into) {
    ErrorMark mark;
    int count = 0;
    for (X509CrlPtr crl; (crl = pemCrl(bio));) {
        if (sk_X509_CRL_push(into, crl.get()) <= 0) return -1;
        crl.release();
        ++count;
    }
    return count;
}

// Hands `append` a BIO over the file at `path`: the count it returns, or 0
// when the file is not a regular file that can be opened.
template <class Append>
int appendFromFile(const std::string& path, Append append) {
    FilePtr file;
    if (openInput(path, file) != Opened::Ready) return 0;
    BioPtr bio(BIO_new_fp(file.get(), BIO_NOCLOSE));
    return bio ? append(bio.get()) : -1;
}

// A file the policy names that yields nothing of its kind is refused: an
// anchor, intermediate or CRL that silently went missing would change the
// verdict without a word.
bool loadCertificates(const std::string& path, const char* kind, STACK_OF(X509) * into,
                      std::vector<std::string>& files, Reason& why) {
    int count = appendFromFile(path, [into](BIO* bio) { return appendCertificates(bio, into); });
    if (count < 0) return why.refuse("out of memory while reading the %s file %s", kind, path.c_str());
    if (count == 0) return why.refuse("the %s file %s holds no certificate", kind, path.c_str());
    files.resize(files.size() + static_cast<size_t>(count), path);
    return true;
}

// Adds a reference to `cert` to `into`; false when it cannot be kept.
bool pushReference(STACK_OF(X509) * into, X509* cert) {
    if (X509_up_ref(cert) != 1) return false;
    if (sk_X509_push(into, cert) > 0) return true;
    X509_free(cert);
    return false;
}

// The same for each certificate of `from`, from its `first` on.
bool appendReferences(STACK_OF(X509) * from, int first, STACK_OF(X509) * into) {
    for (int i = first; i < sk_X509_num(from); ++i) {
        if (!pushReference(into, sk_X509_value(from, i))) return false;
    }
    return true;
}

// The intermediates read from the policy's files and, when it asks for
// them, the package's: the slot's first certificate is the developer
// certificate itself.
CertStackPtr intermediatesFor(const VerifyPolicy& policy, const PolicyInputs& inputs, STACK_OF(X509) * slot,
                              Reason& why) {
    CertStackPtr into(sk_X509_new_null());
    if (!into || !appendReferences(inputs.intermediates(), 0, into.get())) {
        why.refuse("out of memory");
        return CertStackPtr();
    }
    if (!policy.chainFromPackage) return into;
    if (slot == nullptr) {
        why.refuse("the certificates of the package's slot could not be read");
        return CertStackPtr();
    }
    if (!appendReferences(slot, 1, into.get())) {
        why.refuse("out of memory while taking the package's intermediates");
        return CertStackPtr();
    }
    return into;
}

// True when the file holds one DER CRL where a PEM one was wanted: only for
// the words of the refusal, which then give the conversion.
bool holdsDerCrl(const std::string& path) {
    return appendFromFile(path, [](BIO* bio) {
               ErrorMark mark;
               X509CrlPtr crl(d2i_X509_CRL_bio(bio, nullptr));
               return crl ? 1 : 0;
           }) == 1;
}

bool loadCrls(const VerifyPolicy& policy, STACK_OF(X509_CRL) * into, std::vector<std::string>& files,
              Reason& why) {
    for (const std::string& path : policy.crls) {
        int count = appendFromFile(path, [into](BIO* bio) { return appendCrls(bio, into); });
        if (count < 0) return why.refuse("out of memory while reading the CRL file %s", path.c_str());
        if (count == 0 && holdsDerCrl(path))
            return why.refuse("the CRL file %s holds no CRL in PEM: it is DER; convert it with openssl crl -inform DER -in %s -out %s.pem",
                              path.c_str(), path.c_str(), path.c_str());
        if (count == 0) return why.refuse("the CRL file %s holds no CRL", path.c_str());
        files.resize(files.size() + static_cast<size_t>(count), path);
    }
    return true;
}

// " (verification time T, where T came from)", for the sentences of dates.
std::string whenWords(const VerifyPolicy& policy, int64_t at, const ChainOutcome& outcome) {
    const std::string source =
        policy.timeCheck == PolicyTime::FIXED   ? outcome.words(PolicyRule::TIME, "the policy's fixed time")
        : policy.timeCheck == PolicyTime::FLOOR ? "the later of this machine's clock and " +
                                                      outcome.words(PolicyRule::TIME, "the policy's floor time")
                                                : std::string("this machine's clock");
    return " (verification time " + secondsText(at) + ", " + source + ")";
}

bool setVerificationTime(X509_VERIFY_PARAM* param, const VerifyPolicy& policy, Reason& why, ChainOutcome* outcome) {
    int64_t at = 0;
    switch (policy.timeCheck) {
        case PolicyTime::CLOCK:
            if (outcome != nullptr) outcome->when = whenWords(policy, std::time(nullptr), *outcome);
            return true;
        case PolicyTime::NONE: return X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME) == 1 ||
                                      why.refuse("the time check could not be turned off");
        case PolicyTime::FIXED: at = policy.time; break;
        case PolicyTime::FLOOR: at = std::max<int64_t>(std::time(nullptr), policy.time); break;
        default: return why.refuse("unknown time check %u", static_cast<unsigned>(policy.timeCheck));
    }
    if (outcome != nullptr) outcome->when = whenWords(policy, at, *outcome);
    // A 32-bit time_t would wrap a time beyond 2038 into the past; and no
    // certificate states a time outside the years 0000 to 9999, which OpenSSL
    // then calls a format error in the certificate.
    constexpr int64_t firstStatedTime = -62167219200, lastStatedTime = 253402300799;
    if (at < std::numeric_limits<time_t>::min() || at > std::numeric_limits<time_t>::max() || at < firstStatedTime ||
        at > lastStatedTime)
        return why.refuse("the verification time %lld is out of this system's range", static_cast<long long>(at));
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
    return true;
}

// "/CN=..." of `cert`, into `out`.
const char* subjectOf(X509* cert, char* out, int size) {
    if (cert == nullptr || X509_NAME_oneline(X509_get_subject_name(cert), out, size) == nullptr) return "unknown";
    return out;
}

// The refusal of a path that did not verify, from the error `ctx` holds.
bool pathRefused(X509_STORE_CTX* ctx, STACK_OF(X509_CRL) * crls, Reason& why, ChainOutcome* outcome) {
    if (outcome != nullptr) outcome->takeFailure(ctx, crls);
    const int error = X509_STORE_CTX_get_error(ctx);
    if (error == X509_V_OK) return why.refuse("the chain could not be checked");
    char subject[256];
    return why.refuse("%s (depth %d, %s)", X509_verify_cert_error_string(error), X509_STORE_CTX_get_error_depth(ctx),
                      subjectOf(X509_STORE_CTX_get_current_cert(ctx), subject, sizeof subject));
}

// MD5, and the older digests MD5 replaced, make forgeable certificate
// signatures: none may sign a certificate of the path, the anchor included.
bool brokenDigest(X509* cert) {
    int digest = NID_undef;
    if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) != 1) return true;
    return digest == NID_md5 || digest == NID_md4 || digest == NID_md2;
}

// "MD5", or "an unknown digest" for a signature OpenSSL cannot describe.
std::string digestName(X509* cert) {
    int digest = NID_undef;
    const char* name = nullptr;
    if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) == 1 && digest != NID_undef)
        name = OBJ_nid2sn(digest);
    ERR_clear_error();
    return name != nullptr ? name : "an unknown digest";
}

// The report's words for a key that keyLongEnough refused.
std::string shortKeyWords(EVP_PKEY* key, uint32_t minBits, const ChainOutcome* outcome) {
    if (outcome == nullptr) return std::string();
    const std::string minimum =
        "the " + std::to_string(minBits) + " bits of " + outcome->words(PolicyRule::MIN_RSA_BITS, "the policy's minimum");
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return "holds " + (key != nullptr ? "a key of type " + keyTypeName(key) : std::string("no readable key")) +
               ", which " + minimum + " allow for RSA keys only";
    return "holds a " + std::to_string(EVP_PKEY_get_bits(key)) + "-bit RSA key, fewer than " + minimum;
}

// Records a rule's refusal of `cert` at `depth` in the outcome, when there is one.
bool ruleRefused(ChainOutcome* outcome, DecidedBy by, PolicyRule rule, X509* cert, int depth,
                 const std::string& words) {
    if (outcome != nullptr) outcome->takeRule(by, outcome->label(cert, depth) + " " + words, rule);
    return false;
}

// The words of the code-signing purpose, for a refusal that names it.
std::string codeSigningWords(const ChainOutcome* outcome) {
    return outcome != nullptr ? outcome->words(PolicyRule::CODE_SIGNING, "the policy's code-signing purpose")
                              : std::string();
}

bool pathStrong(STACK_OF(X509) * path, uint32_t minBits, Reason& why, ChainOutcome* outcome) {
    char subject[256];
    for (int depth = 0; depth < sk_X509_num(path); ++depth) {
        X509* cert = sk_X509_value(path, depth);
        if (brokenDigest(cert)) {
            why.refuse("certificate signed with MD5 or an unknown digest (depth %d, %s)", depth,
                       subjectOf(cert, subject, sizeof subject));
            return ruleRefused(outcome, DecidedBy::POLICY_RULE, PolicyRule::DIGEST, cert, depth,
                               "is signed with " + digestName(cert) +
                                   ", which no certificate of the chain may use under a policy");
        }
        if (depth > 0 && !issuerKeySound(cert)) {
            why.refuse("an issuer's RSA key has a public exponent that verifies forged signatures (depth %d, %s)",
                       depth, subjectOf(cert, subject, sizeof subject));
            return ruleRefused(outcome, DecidedBy::POLICY_RULE, PolicyRule::ISSUER_KEY, cert, depth,
                               "has an RSA key whose public exponent verifies forged signatures, so it vouches for "
                               "no certificate");
        }
        if (!keyLongEnough(X509_get0_pubkey(cert), minBits, why)) {
            why.append(" (depth %d, %s)", depth, subjectOf(cert, subject, sizeof subject));
            return ruleRefused(outcome, DecidedBy::KEY_STRENGTH, PolicyRule::MIN_RSA_BITS, cert, depth,
                               shortKeyWords(X509_get0_pubkey(cert), minBits, outcome));
        }
    }
    return true;
}

bool lacksCodeSigning(X509* cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0;
}

// "serverAuth, clientAuth": the purposes `cert`'s extendedKeyUsage names.
std::string extendedKeyUsageNames(X509* cert) {
    std::string names;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        // The short names openssl's configuration files use ("serverAuth").
        ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages, i);
        const int nid = OBJ_obj2nid(usage);
        const char* known = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        char dotted[128];
        if (known == nullptr && OBJ_obj2txt(dotted, sizeof dotted, usage, 1) <= 0) continue;
        names += (names.empty() ? "" : ", ") + std::string(known != nullptr ? known : dotted);
    }
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    return names.empty() ? std::string("with no purpose") : names;
}

// "keyEncipherment, keyAgreement": the uses `cert`'s keyUsage allows.
std::string keyUsageNames(X509* cert) {
    static const std::pair<uint32_t, const char*> names[] = {
        {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
        {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
        {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
        {KU_CRL_SIGN, "cRLSign"},                   {KU_ENCIPHER_ONLY, "encipherOnly"},
        {KU_DECIPHER_ONLY, "decipherOnly"}};
    const uint32_t usage = X509_get_key_usage(cert);
    std::string text;
    for (const auto& [bit, name] : names)
        if ((usage & bit) != 0) text += (text.empty() ? "" : ", ") + std::string(name);
    return text.empty() ? std::string("with no use") : text;
}

bool lacksCodeSigningRefused(X509* cert, int depth, ChainOutcome* outcome) {
    return ruleRefused(outcome, DecidedBy::POLICY_RULE, PolicyRule::CODE_SIGNING, cert, depth,
                       "has extendedKeyUsage " + extendedKeyUsageNames(cert) +
                           ", without codeSigning, which " + codeSigningWords(outcome) + " asks for");
}

bool fitForCodeSigning(X509* cert, Reason& why, ChainOutcome* outcome) {
    if (X509_check_ca(cert) != 0) {
        why.refuse("the developer certificate is a CA certificate");
        return ruleRefused(outcome, DecidedBy::POLICY_RULE, PolicyRule::CODE_SIGNING, cert, 0,
                           "is a CA certificate, which " + codeSigningWords(outcome) + " refuses as a signer");
    }
    const uint32_t extensions = X509_get_extension_flags(cert);
    if ((extensions & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
        why.refuse("the developer certificate's keyUsage lacks digitalSignature");
        return ruleRefused(outcome, DecidedBy::POLICY_RULE, PolicyRule::CODE_SIGNING, cert, 0,
                           "has keyUsage " + keyUsageNames(cert) +
                               ", without digitalSignature, which " + codeSigningWords(outcome) + " asks for");
    }
    if (lacksCodeSigning(cert)) {
        why.refuse("the developer certificate's extendedKeyUsage lacks codeSigning");
        return lacksCodeSigningRefused(cert, 0, outcome);
    }
    return true;
}

// An issuer whose extendedKeyUsage leaves out code signing has not been
// trusted to vouch for code signers, whatever its certificates claim.
bool pathFitForCodeSigning(STACK_OF(X509) * path, Reason& why, ChainOutcome* outcome) {
    if (!fitForCodeSigning(sk_X509_value(path, 0), why, outcome)) return false;
    char subject[256];
    for (int depth = 1; depth < sk_X509_num(path); ++depth) {
        X509* cert = sk_X509_value(path, depth);
        if (lacksCodeSigning(cert)) {
            why.refuse("an issuer's extendedKeyUsage lacks codeSigning (depth %d, %s)", depth,
                       subjectOf(cert, subject, sizeof subject));
            return lacksCodeSigningRefused(cert, depth, outcome);
        }
    }
    return true;
}

// True when `crl` is in force at the moment the context judges at (any
// moment when it judges no validity periods).
bool crlInForce(X509_CRL* crl, X509_VERIFY_PARAM* param) {
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) return true;
    time_t fixed = X509_VERIFY_PARAM_get_time(param);
    time_t* at = (flags & X509_V_FLAG_USE_CHECK_TIME) != 0 ? &fixed : nullptr;  // null: the clock
    if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl), at) != -1) return false;
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    return next == nullptr || X509_cmp_time(next, at) == 1;
}

// OpenSSL consults one CRL per certificate, the newest of its issuer's, the
// first of equals: a clean CRL given first would hide a revocation in
// another of the same moment.  Any CRL in force that the issuer signed and
// that lists the certificate revokes it.
bool revokedByAnyCrl(STACK_OF(X509) * path, STACK_OF(X509_CRL) * crls, X509_VERIFY_PARAM* param, Reason& why,
                     ChainOutcome* outcome) {
    char subject[256];
    const int length = sk_X509_num(path);
    for (int depth = 0; depth < length; ++depth) {
        X509* cert = sk_X509_value(path, depth);
        X509* issuer = sk_X509_value(path, depth + 1 < length ? depth + 1 : depth);
        for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
            X509_CRL* crl = sk_X509_CRL_value(crls, i);
            X509_REVOKED* entry = nullptr;
            if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) != 0 ||
                X509_CRL_verify(crl, X509_get0_pubkey(issuer)) != 1 || !crlInForce(crl, param))
                continue;
            if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) {
                why.refuse("%s (depth %d, %s)", X509_verify_cert_error_string(X509_V_ERR_CERT_REVOKED), depth,
                           subjectOf(cert, subject, sizeof subject));
                if (outcome != nullptr) outcome->takeRevocation(cert, depth, crl, entry);
                return true;
            }
        }
    }
    return false;
}

// A refusal in the policy's own words, for what no certificate caused.
bool ruleRefused(ChainOutcome* outcome, const Reason& why, PolicyRule rule) {
    if (outcome != nullptr) outcome->takeRule(DecidedBy::POLICY_RULE, why.text(), rule);
    return false;
}

// The policy's rules over a path that verified.
using PathRules = FunctionRef<bool(STACK_OF(X509) * path, Reason& why)>;

// Builds and checks the path of `cert` to the anchors through
// `intermediates`, at the policy's time and against its CRLs, then applies
// `rules` to it.  `flags` adds verification flags of the caller's.
bool pathAccepted(const VerifyPolicy& policy, const PolicyInputs& inputs, X509* cert, STACK_OF(X509) * intermediates,
                  unsigned long flags, PathRules rules, Reason& why, ChainOutcome* outcome) {
    // An empty store: no lookup, no system location; the anchors are the
    // only source of trust, as for the default check.
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new_ex(libraryContext(), nullptr));
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, intermediates) != 1)
        return why.refuse("out of memory");
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), inputs.anchors());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (flags != 0) X509_VERIFY_PARAM_set_flags(param, flags);
    STACK_OF(X509_CRL)* crls = inputs.crls();
    if (sk_X509_CRL_num(crls) > 0) {
        // Fail closed: every certificate of the path, not only the signer's,
        // needs a CRL of its issuer.
        X509_STORE_CTX_set0_crls(ctx.get(), crls);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    if (!setVerificationTime(param, policy, why, outcome)) return ruleRefused(outcome, why, PolicyRule::TIME);
    const bool verified = X509_verify_cert(ctx.get()) == 1;
    if (outcome != nullptr) {
        outcome->takePath(ctx.get(), [&](X509* held, int depth, CertificateFacts& facts) {
            if (depth == 0 && held == cert) return;
            inputs.originOf(held, facts);
        });
        inputs.crlOrigins(*outcome);
    }
    if (!verified) return pathRefused(ctx.get(), crls, why, outcome);
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
    if (sk_X509_CRL_num(crls) > 0 && revokedByAnyCrl(path, crls, param, why, outcome)) return false;
    return rules(path, why);
}

}  // namespace

CertStackPtr certificatesFromBio(BIO* bio) {
    CertStackPtr certs(sk_X509_new_null());
    if (!certs || appendCertificates(bio, certs.get(), CERT_SLOT_CERTIFICATES) < 0) return CertStackPtr();
    return certs;
}

CertStackPtr certificatesFromBytes(const unsigned char* data, uint32_t length) {
    BioPtr bytes(BIO_new_mem_buf(data, static_cast<int>(length)));
    return bytes ? certificatesFromBio(bytes.get()) : CertStackPtr();
}

bool keyLongEnough(EVP_PKEY* key, uint32_t minBits, Reason& why) {
    if (minBits == 0) return true;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return why.refuse("not an RSA key, the policy asks for RSA of at least %u bits", minBits);
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < 0 || static_cast<uint32_t>(bits) < minBits)
        return why.refuse("%d-bit RSA key, fewer than the policy's %u bits", bits, minBits);
    return true;
}

void PolicyInputs::load(const VerifyPolicy& policy, X509* caCert, const std::string& caPath) {
    failed_ = readFiles(policy, caCert, caPath);
}

PolicyInputs::Stage PolicyInputs::readFiles(const VerifyPolicy& policy, X509* caCert, const std::string& caPath) {
    anchors_.reset(sk_X509_new_null());
    intermediates_.reset(sk_X509_new_null());
    crls_.reset(sk_X509_CRL_new_null());
    if (!anchors_ || !intermediates_ || !crls_) {
        why_.refuse("out of memory");
        return Stage::Anchors;
    }
    // A policy tightens the check, so the CA certificate file gives what it
    // gives without one: its first certificate.
    if (caCert == nullptr) {
        why_.refuse("the trust anchor file %s holds no certificate", caPath.c_str());
        return Stage::Anchors;
    }
    if (!pushReference(anchors_.get(), caCert)) {
        why_.refuse("out of memory");
        return Stage::Anchors;
    }
    anchorFiles_.push_back(caPath);
    for (const std::string& path : policy.anchors) {
        if (!loadCertificates(path, "trust anchor", anchors_.get(), anchorFiles_, why_)) return Stage::Anchors;
    }
    for (const std::string& path : policy.intermediates) {
        if (!loadCertificates(path, "intermediate", intermediates_.get(), intermediateFiles_, why_))
            return Stage::Intermediates;
    }
    return loadCrls(policy, crls_.get(), crlFiles_, why_) ? Stage::None : Stage::Crls;
}

PolicyRule PolicyInputs::unreadRule() const {
    switch (failed_) {
        case Stage::Anchors: return PolicyRule::ANCHORS;
        case Stage::Intermediates: return PolicyRule::INTERMEDIATES;
        case Stage::Crls: return PolicyRule::CRLS;
        default: return PolicyRule::NONE;
    }
}

bool PolicyInputs::readUpTo(Stage stage, Reason& why) const {
    if (failed_ == Stage::None || failed_ > stage) return true;
    why = why_;
    return false;
}

bool developerCertificateAccepted(const VerifyPolicy& policy, const PolicyInputs& inputs, X509* cert,
                                  STACK_OF(X509) * slot, Reason& why, ChainOutcome* outcome) {
    if (cert == nullptr) {
        why.refuse("the package's certificate slot holds no certificate");
        if (outcome != nullptr)
            outcome->takeRule(DecidedBy::DEVELOPER_CERTIFICATE,
                              "the package's certificate slot holds no readable PEM certificate");
        return false;
    }
    if (!inputs.anchorsAndIntermediatesRead(why)) return ruleRefused(outcome, why, inputs.unreadRule());
    if (outcome != nullptr) outcome->issuerSoughtAmong(policy.chainFromPackage);
    if (outcome != nullptr && !policy.chainFromPackage && slot != nullptr)
        outcome->unusedSlotCertificates = std::max(0, sk_X509_num(slot) - 1);
    CertStackPtr intermediates = intermediatesFor(policy, inputs, slot, why);
    if (!intermediates || !inputs.allRead(why)) return ruleRefused(outcome, why, inputs.unreadRule());
    return pathAccepted(policy, inputs, cert, intermediates.get(), 0,
                        [&policy, outcome](STACK_OF(X509) * path, Reason& why) {
                            return pathStrong(path, policy.minRsaBits, why, outcome) &&
                                   (!policy.codeSigning || pathFitForCodeSigning(path, why, outcome));
                        },
                        why, outcome);
}

bool caCertificateAccepted(const VerifyPolicy& policy, const PolicyInputs& inputs, X509* caCert, Reason& why,
                           ChainOutcome* outcome) {
    if (!inputs.allRead(why)) return ruleRefused(outcome, why, inputs.unreadRule());
    // The CA certificate is an anchor itself: its path is itself alone.
    return pathAccepted(policy, inputs, caCert, nullptr, X509_V_FLAG_PARTIAL_CHAIN,
                        [&policy, caCert, outcome](STACK_OF(X509)*, Reason& why) {
                            if (keyLongEnough(X509_get0_pubkey(caCert), policy.minRsaBits, why)) return true;
                            return ruleRefused(outcome, DecidedBy::KEY_STRENGTH, PolicyRule::MIN_RSA_BITS, caCert, 0,
                                               shortKeyWords(X509_get0_pubkey(caCert), policy.minRsaBits, outcome));
                        },
                        why, outcome);
}

void PolicyInputs::crlOrigins(ChainOutcome& outcome) const {
    outcome.crlFiles.clear();
    for (int i = 0; i < sk_X509_CRL_num(crls_.get()) && size_t(i) < crlFiles_.size(); ++i)
        outcome.crlFiles.emplace_back(sk_X509_CRL_value(crls_.get(), i), crlFiles_[size_t(i)]);
}

void PolicyInputs::originOf(X509* cert, CertificateFacts& facts) const {
    for (int i = 0; i < sk_X509_num(anchors_.get()); ++i) {
        if (X509_cmp(sk_X509_value(anchors_.get(), i), cert) != 0) continue;
        facts.source = CertificateSource::ANCHOR_FILE;
        if (size_t(i) < anchorFiles_.size()) facts.file = anchorFiles_[size_t(i)];
        return;
    }
    for (int i = 0; i < sk_X509_num(intermediates_.get()); ++i) {
        if (X509_cmp(sk_X509_value(intermediates_.get(), i), cert) != 0) continue;
        facts.source = CertificateSource::INTERMEDIATE_FILE;
        if (size_t(i) < intermediateFiles_.size()) facts.file = intermediateFiles_[size_t(i)];
        return;
    }
    facts.source = CertificateSource::PACKAGE;  // the developer certificate or the slot's intermediates
}

}  // namespace tessel
