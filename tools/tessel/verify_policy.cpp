#include "verify_policy.h"

#include "files.h"
#include "input_files.h"
#include "keys.h"
#include "outcome.h"
#include "certificate_info.h"
#include "package_map.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace tool {
namespace {

constexpr uint32_t kMostRsaBits = 16384;

// The options that only mean something for a certificate chain.
constexpr const char* kChainOptions[] = {"intermediate", "chain-from-package", "crl", "purpose",
                                         "at",           "not-before",         "no-check-time"};

uint32_t parseBits(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long bits = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
    if (bits == 0 || bits > kMostRsaBits)
        throw UsageError("--min-rsa-bits '" + text + "' is not a number of bits from 1 to " +
                         std::to_string(kMostRsaBits));
    return static_cast<uint32_t>(bits);
}

int64_t requireTime(const std::string& option, const std::string& text) {
    std::optional<int64_t> t = parseTime(text);
    if (!t)
        throw UsageError(option + " '" + text +
                         "' is neither a time in RFC 3339 UTC, such as 2026-03-01T00:00:00Z, nor @SECONDS");
    return *t;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool number(const std::string& s, size_t at, size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

std::optional<int64_t> parseSeconds(const std::string& text) {
    const std::string digits = text.substr(text[1] == '-' ? 2 : 1);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    const long long v = std::strtoll(text.c_str() + 1, nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(v);
}

// ------------------------------------------------------------ reading files

CertStackPtr pemCertificates(const unsigned char* data, size_t size) {
    CertStackPtr certs(sk_X509_new_null());
    if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return certs;
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    if (!certs || !bio) return CertStackPtr();
    // The library stops at the first PEM block that is not a certificate; so does this.
    for (X509Ptr c; (c = X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr)));) {
        if (sk_X509_push(certs.get(), c.get()) <= 0) return CertStackPtr();
        c.release();
    }
    ERR_clear_error();
    return certs;
}

CrlStackPtr pemCrls(const unsigned char* data, size_t size) {
    CrlStackPtr crls(sk_X509_CRL_new_null());
    if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return crls;
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    if (!crls || !bio) return CrlStackPtr();
    for (X509CrlPtr c; (c = X509CrlPtr(PEM_read_bio_X509_CRL(bio.get(), nullptr, refusePassphrase, nullptr)));) {
        if (sk_X509_CRL_push(crls.get(), c.get()) <= 0) return CrlStackPtr();
        c.release();
    }
    ERR_clear_error();
    return crls;
}

// The PEM certificates of the package's certificate slot, as the library's
// verification reads them: its inspection holds no more than the slot's
// read limit, whatever the length word says.
CertStackPtr slotCertificates(const std::string& package) {
    PackageInspection p;
    try {
        p = inspectFile(package, {"the package", EXIT_OTHER, EXIT_OTHER});
    } catch (const ToolError&) {
        return CertStackPtr();
    }
    CertStackPtr certs(sk_X509_new_null());
    for (const SlotCertificate& c : p.certificates) {
        if (!certs || c.encoding != "PEM") continue;
        X509Ptr cert = parseCertificate(c.der.data(), c.der.size());
        if (!cert || sk_X509_push(certs.get(), cert.get()) <= 0) return CertStackPtr();
        cert.release();
    }
    return certs;
}

X509* at(STACK_OF(X509) * s, int i) { return sk_X509_value(s, i); }

bool push(STACK_OF(X509) * into, X509* cert) {
    if (X509_up_ref(cert) != 1) return false;
    if (sk_X509_push(into, cert) > 0) return true;
    X509_free(cert);
    return false;
}

// ---------------------------------------------------------------- the check

// What the check read, and from where, for the sentences and the report.
struct Inputs {
    std::string package;
    const PolicyRequest* request = nullptr;
    CertStackPtr slot, anchors, untrusted;
    CrlStackPtr crls;
    std::vector<std::pair<X509*, std::string>> certificateFrom;
    std::vector<std::pair<X509_CRL*, std::string>> crlFrom;
    int64_t time = 0;  // the verification time, for the clock, --at and --not-before
};

// Appends every certificate of `path` to `into`, only the first when `firstOnly`.
void loadCertificates(Inputs& in, const std::string& path, const std::string& what, STACK_OF(X509) * into,
                      bool firstOnly) {
    FileBytes bytes(path, {what.c_str(), RC_DEV_CERT_INVALID, RC_DEV_CERT_INVALID}, kLargestKeyFile);
    CertStackPtr certs = pemCertificates(bytes.data(), static_cast<size_t>(bytes.size()));
    if (!certs) throw ToolError("out of memory while reading " + path, RC_DEV_CERT_INVALID);
    if (sk_X509_num(certs.get()) == 0)
        throw ToolError(what + " " + path + " holds no PEM certificate", RC_DEV_CERT_INVALID);
    for (int i = 0; i < (firstOnly ? 1 : sk_X509_num(certs.get())); ++i) {
        if (!push(into, at(certs.get(), i))) throw ToolError("out of memory while reading " + path);
        in.certificateFrom.emplace_back(at(certs.get(), i), path);
    }
}

void loadCrls(Inputs& in, const std::string& path) {
    FileBytes bytes(path, {"the CRL file", RC_DEV_CERT_INVALID, RC_DEV_CERT_INVALID}, kLargestCrlFile);
    CrlStackPtr crls = pemCrls(bytes.data(), static_cast<size_t>(bytes.size()));
    if (!crls) throw ToolError("out of memory while reading " + path, RC_DEV_CERT_INVALID);
    if (sk_X509_CRL_num(crls.get()) == 0)
        throw ToolError("the CRL file " + path + " holds no PEM CRL", RC_DEV_CERT_INVALID);
    while (sk_X509_CRL_num(crls.get()) > 0) {
        X509_CRL* crl = sk_X509_CRL_shift(crls.get());
        if (sk_X509_CRL_push(in.crls.get(), crl) <= 0) {
            X509_CRL_free(crl);
            throw ToolError("out of memory while reading " + path);
        }
        in.crlFrom.emplace_back(crl, path);
    }
}

void loadInputs(Inputs& in) {
    const PolicyRequest& r = *in.request;
    const bool policy = r.inForce;
    // The first file gives its first certificate, as today's check does, so
    // that a tightening option never trusts more than the default; further
    // files give all of theirs.
    for (size_t i = 0; i < r.caCerts.size() && (policy || i == 0); ++i)
        loadCertificates(in, r.caCerts[i], "the CA certificate", in.anchors.get(), i == 0);
    if (!policy) return;
    for (const std::string& path : r.policy.intermediates)
        loadCertificates(in, path, "the intermediate file", in.untrusted.get(), false);
    if (r.policy.chainFromPackage) {
        for (int i = 1; i < sk_X509_num(in.slot.get()); ++i) {
            if (!push(in.untrusted.get(), at(in.slot.get(), i))) throw ToolError("out of memory");
            in.certificateFrom.emplace_back(at(in.slot.get(), i), "the package");
        }
    }
    for (const std::string& path : r.policy.crls) loadCrls(in, path);
}

std::string fromOf(const Inputs& in, X509* cert) {
    for (const auto& [c, from] : in.certificateFrom)
        if (X509_cmp(c, cert) == 0) return from;
    return "the package";
}

std::string subjectOf(const X509* cert) { return nameText(X509_get_subject_name(cert)); }
std::string issuerOf(const X509* cert) { return nameText(X509_get_issuer_name(cert)); }

std::string developerLabel(const Inputs& in) {
    return "the developer certificate in " + in.package + " (" + subjectOf(at(in.slot.get(), 0)) + ")";
}

std::string labelOf(const Inputs& in, X509* cert, int depth) {
    if (depth == 0) return developerLabel(in);
    return "the CA certificate " + subjectOf(cert) + " from " + fromOf(in, cert);
}

std::string timeWords(const Inputs& in) {
    const VerifyPolicy& p = in.request->policy;
    const std::string when = rfc3339(in.time);
    if (p.timeCheck == PolicyTime::FIXED) return "verification time " + when + ", given with --at";
    if (p.timeCheck == PolicyTime::FLOOR)
        return "verification time " + when + ", the later of this machine's clock and --not-before";
    return "verification time " + when + ", this machine's clock";
}

// The CRL of `cert`'s issuer, and the file it came from.
const std::pair<X509_CRL*, std::string>* crlOfIssuer(const Inputs& in, X509* cert) {
    for (const auto& entry : in.crlFrom)
        if (X509_NAME_cmp(X509_CRL_get_issuer(entry.first), X509_get_issuer_name(cert)) == 0) return &entry;
    return nullptr;
}

const char* revocationReason(long code) {
    static const char* const names[] = {"unspecified",          "keyCompromise",     "cACompromise",
                                        "affiliationChanged",   "superseded",        "cessationOfOperation",
                                        "certificateHold",      nullptr,             "removeFromCRL",
                                        "privilegeWithdrawn",   "aACompromise"};
    return code >= 0 && code < 11 ? names[code] : nullptr;
}

std::string revokedSentence(const Inputs& in, X509* cert, const std::string& label) {
    for (const auto& [crl, path] : in.crlFrom) {
        X509_REVOKED* entry = nullptr;
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) != 0 ||
            X509_CRL_get0_by_cert(crl, &entry, cert) != 1 || entry == nullptr)
            continue;
        std::string details = "CRL of " + issuerOf(cert) + " in " + path + ", serial " + serialOf(cert);
        int critical = 0;
        auto* reason =
            static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr));
        if (reason != nullptr) {
            if (const char* name = revocationReason(ASN1_ENUMERATED_get(reason)))
                details += std::string(", reason ") + name;
            ASN1_ENUMERATED_free(reason);
        }
        details += ", since " + timeText(X509_REVOKED_get0_revocationDate(entry));
        ERR_clear_error();
        return label + " was revoked (" + details + ")";
    }
    return label + " was revoked (CRL of " + issuerOf(cert) + ", serial " + serialOf(cert) + ")";
}

std::string chainFailure(const Inputs& in, X509_STORE_CTX* ctx) {
    const int error = X509_STORE_CTX_get_error(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    const std::string reason = X509_verify_cert_error_string(error);
    if (cert == nullptr) return "the chain of " + developerLabel(in) + " fails: " + reason;
    const std::string label = labelOf(in, cert, depth);
    const auto* crl = crlOfIssuer(in, cert);
    switch (error) {
    case X509_V_ERR_CERT_REVOKED: return revokedSentence(in, cert, label);
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return label + " expired on " + timeText(X509_get0_notAfter(cert)) + " (" + timeWords(in) + ")";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return label + " is not valid before " + timeText(X509_get0_notBefore(cert)) + " (" + timeWords(in) + ")";
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return "no CRL of " + issuerOf(cert) + " covers " + label +
               ": with --crl, every certificate of the chain needs a CRL of its issuer";
    case X509_V_ERR_CRL_HAS_EXPIRED:
        if (crl == nullptr) break;
        return "the CRL of " + issuerOf(cert) + " in " + crl->second + " is out of date since " +
               timeText(X509_CRL_get0_nextUpdate(crl->first)) + " (" + timeWords(in) + ")";
    case X509_V_ERR_CRL_NOT_YET_VALID:
        if (crl == nullptr) break;
        return "the CRL of " + issuerOf(cert) + " in " + crl->second + " is not valid before " +
               timeText(X509_CRL_get0_lastUpdate(crl->first)) + " (" + timeWords(in) + ")";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: {
        std::string s = label + " is issued by " + issuerOf(cert) +
                        ", which is neither a trust anchor (-C) nor an intermediate (--intermediate";
        s += in.request->policy.chainFromPackage ? ", --chain-from-package)" : ")";
        const int more = sk_X509_num(in.slot.get()) - 1;
        if (!in.request->policy.chainFromPackage && more > 0)
            s += "; the package carries " + std::to_string(more) + " more certificate" + (more > 1 ? "s" : "") +
                 ", which --chain-from-package would use";
        return s;
    }
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return label + " is self-signed and no -C file holds it";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return label + " names " + issuerOf(cert) + " as its issuer, but its signature does not verify with that key";
    default: break;
    }
    if (depth == 0) return label + " does not chain to a trust anchor: " + reason;
    return "the chain of " + developerLabel(in) + " fails at " + label + ": " + reason;
}

// "a 1024-bit RSA key, fewer than ..." for a key --min-rsa-bits refuses.
std::optional<std::string> weakKey(EVP_PKEY* key, uint32_t minBits) {
    if (minBits == 0) return std::nullopt;
    if (key == nullptr || !isRsa(key))
        return "holds " + (key != nullptr ? keyTypePhrase(key) : std::string("no readable key")) +
               ", and --min-rsa-bits " + std::to_string(minBits) + " takes RSA keys only";
    const int bits = EVP_PKEY_get_bits(key);
    if (bits >= 0 && static_cast<uint32_t>(bits) >= minBits) return std::nullopt;
    return "holds a " + std::to_string(bits) + "-bit RSA key, fewer than the " + std::to_string(minBits) +
           " bits of --min-rsa-bits";
}

std::optional<std::string> strengthProblem(const Inputs& in, const std::vector<ChainLink>& chain) {
    for (size_t depth = 0; depth < chain.size(); ++depth) {
        X509* cert = chain[depth].certificate.get();
        const std::string label = labelOf(in, cert, static_cast<int>(depth));
        int digest = NID_undef;
        if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) != 1 || digest == NID_undef)
            return label +
                   " is signed with an unknown digest, which no certificate of the chain may use under a policy";
        if (digest == NID_md5 || digest == NID_md4 || digest == NID_md2)
            return label + " is signed with " + OBJ_nid2sn(digest) +
                   ", which no certificate of the chain may use under a policy";
        if (auto weak = weakKey(X509_get0_pubkey(cert), in.request->policy.minRsaBits)) return label + " " + *weak;
    }
    return std::nullopt;
}

std::string keyUsageNames(uint32_t usage) {
    static const std::pair<uint32_t, const char*> names[] = {
        {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
        {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
        {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
        {KU_CRL_SIGN, "cRLSign"},                   {KU_ENCIPHER_ONLY, "encipherOnly"},
        {KU_DECIPHER_ONLY, "decipherOnly"}};
    std::string text;
    for (const auto& [bit, name] : names)
        if ((usage & bit) != 0) text += (text.empty() ? "" : ", ") + std::string(name);
    return text.empty() ? "none" : text;
}

std::string extendedKeyUsageNames(X509* cert) {
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    std::string text;
    for (int i = 0; usages != nullptr && i < sk_ASN1_OBJECT_num(usages); ++i) {
        const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages, i);
        const int nid = OBJ_obj2nid(usage);
        char oid[80];
        const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        if (name == nullptr && OBJ_obj2txt(oid, sizeof oid, usage, 1) > 0) name = oid;
        text += (text.empty() ? "" : ", ") + std::string(name != nullptr ? name : "?");
    }
    if (usages != nullptr) EXTENDED_KEY_USAGE_free(usages);
    ERR_clear_error();
    return text.empty() ? "none" : text;
}

std::optional<std::string> purposeProblem(const Inputs& in) {
    X509* cert = at(in.slot.get(), 0);
    const std::string label = developerLabel(in);
    if (X509_check_ca(cert) != 0)
        return label + " is a CA certificate, which --purpose code-signing refuses as a signer";
    const uint32_t extensions = X509_get_extension_flags(cert);
    if ((extensions & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0)
        return label + " has keyUsage " + keyUsageNames(X509_get_key_usage(cert)) +
               ", without digitalSignature, which --purpose code-signing asks for";
    if ((extensions & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0)
        return label + " has extendedKeyUsage " + extendedKeyUsageNames(cert) +
               ", without codeSigning, which --purpose code-signing asks for";
    return std::nullopt;
}

// Sets the verification time the library would use; a problem when this
// system's time_t cannot hold it.
std::optional<std::string> setTime(Inputs& in, X509_VERIFY_PARAM* param) {
    const VerifyPolicy& p = in.request->policy;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    switch (p.timeCheck) {
    case PolicyTime::NONE: X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME); return std::nullopt;
    case PolicyTime::FIXED: in.time = p.time; break;
    case PolicyTime::FLOOR: in.time = std::max(now, p.time); break;
    default: in.time = now; return std::nullopt;
    }
    if (in.time < std::numeric_limits<time_t>::min() || in.time > std::numeric_limits<time_t>::max())
        return "the verification time " + rfc3339(in.time) + " is beyond the range of this system's clock";
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(in.time));
    return std::nullopt;
}

}  // namespace

PolicyRequest parsePolicy(const ParsedOptions& opts, bool certificateLayout) {
    PolicyRequest r;
    VerifyPolicy& p = r.policy;
    if (!certificateLayout) {
        for (const char* option : kChainOptions)
            if (opts.has(option))
                throw UsageError(std::string("--") + option + " needs -C: the plain layout carries no certificate");
    }
    r.caCerts = opts.values("ca-cert");
    for (const std::string& path : r.caCerts) requireFileName("CACERT", path);
    if (r.caCerts.size() > 1) p.anchors.assign(r.caCerts.begin() + 1, r.caCerts.end());
    p.intermediates = opts.values("intermediate");
    for (const std::string& path : p.intermediates) requireFileName("the --intermediate file", path);
    p.chainFromPackage = opts.has("chain-from-package");
    p.crls = opts.values("crl");
    for (const std::string& path : p.crls) requireFileName("the --crl file", path);
    if (opts.has("purpose")) {
        const std::string purpose = opts.value("purpose");
        if (purpose != "code-signing")
            throw UsageError("--purpose '" + purpose + "' is not known: the one purpose is code-signing");
        p.codeSigning = true;
    }
    if (opts.has("min-rsa-bits")) p.minRsaBits = parseBits(opts.value("min-rsa-bits"));

    int timeOptions = 0;
    for (const char* option : {"at", "not-before", "no-check-time"}) {
        if (!opts.has(option)) continue;
        ++timeOptions;
        r.timeOption = std::string("--") + option;
    }
    if (timeOptions > 1) throw UsageError("--at, --not-before and --no-check-time exclude each other: give one");
    if (opts.has("at")) {
        p.timeCheck = PolicyTime::FIXED;
        p.time = requireTime("--at", opts.value("at"));
    } else if (opts.has("not-before")) {
        p.timeCheck = PolicyTime::FLOOR;
        p.time = requireTime("--not-before", opts.value("not-before"));
    } else if (opts.has("no-check-time")) {
        p.timeCheck = PolicyTime::NONE;
    }
    r.inForce = r.caCerts.size() > 1 || !p.intermediates.empty() || p.chainFromPackage || !p.crls.empty() ||
                p.codeSigning || p.minRsaBits != 0 || p.timeCheck != PolicyTime::CLOCK;
    return r;
}

std::optional<int64_t> parseTime(const std::string& text) {
    if (text.size() > 1 && text[0] == '@') return parseSeconds(text);
    unsigned y, mo, d, h, mi, s;
    if (text.size() < 20 || !number(text, 0, 4, y) || text[4] != '-' || !number(text, 5, 2, mo) || text[7] != '-' ||
        !number(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !number(text, 11, 2, h) ||
        text[13] != ':' || !number(text, 14, 2, mi) || text[16] != ':' || !number(text, 17, 2, s))
        return std::nullopt;
    size_t end = 19;
    if (text[end] == '.') {
        const size_t digits = text.find_first_not_of("0123456789", end + 1);
        if (digits == std::string::npos || digits == end + 1) return std::nullopt;
        end = digits;
    }
    if (end + 1 != text.size() || (text[end] != 'Z' && text[end] != 'z')) return std::nullopt;
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leapYear(y) ? 1 : 0) || h > 23 || mi > 59)
        return std::nullopt;
    // A leap second, which RFC 3339 allows at the end of a day only, is the
    // first second of the next day to a clock that counts no leap seconds.
    if (s > 60 || (s == 60 && (h != 23 || mi != 59))) return std::nullopt;
    return daysFromCivil(y, mo, d) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + s;
}

std::string rfc3339(int64_t seconds) {
    int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) rest += 86400, days -= 1;
    // The inverse of daysFromCivil.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return out;
}

ChainCheck checkChain(const std::string& package, const PolicyRequest& request) {
    ChainCheck out;
    Inputs in;
    in.package = package;
    in.request = &request;
    in.slot = slotCertificates(package);
    if (!in.slot || sk_X509_num(in.slot.get()) == 0) {
        out.problem = "the certificate slot of " + package + " holds no PEM certificate";
        return out;
    }
    out.checked = true;
    in.anchors.reset(sk_X509_new_null());
    in.untrusted.reset(sk_X509_new_null());
    in.crls.reset(sk_X509_CRL_new_null());
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509* developer = at(in.slot.get(), 0);
    if (!in.anchors || !in.untrusted || !in.crls || !store || !ctx) {
        out.problem = "the chain of " + developerLabel(in) + " cannot be checked (out of memory)";
        return out;
    }
    try {
        loadInputs(in);
    } catch (const ToolError& e) {
        out.problem = e.what();
        return out;
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), developer, in.untrusted.get()) != 1) {
        out.problem = "the chain of " + developerLabel(in) + " cannot be checked (out of memory)";
        return out;
    }
    // As the library does: an empty store, the anchors as the trusted stack,
    // no lookup anywhere else.
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), in.anchors.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (sk_X509_CRL_num(in.crls.get()) > 0) {
        X509_STORE_CTX_set0_crls(ctx.get(), in.crls.get());
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    if (auto problem = setTime(in, param)) {
        out.problem = problem;
        return out;
    }
    const bool verified = X509_verify_cert(ctx.get()) == 1;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get())) {
        for (int depth = 0; depth < sk_X509_num(chain); ++depth) {
            X509* cert = at(chain, depth);
            if (X509_up_ref(cert) != 1) break;
            out.chain.push_back({X509Ptr(cert), depth == 0 ? "the package" : fromOf(in, cert)});
        }
    }
    if (!verified) {
        out.problem = chainFailure(in, ctx.get());
    } else if (request.inForce) {
        out.problem = strengthProblem(in, out.chain);
        if (!out.problem && request.policy.codeSigning) out.problem = purposeProblem(in);
    }
    ERR_clear_error();
    return out;
}

std::optional<std::string> policyRefusal(const std::string& package, bool certificateLayout,
                                         const std::string& trust, const PolicyRequest& request, int rc) {
    if (!request.inForce) return std::nullopt;
    const uint32_t minBits = request.policy.minRsaBits;
    try {
        if (!certificateLayout) {
            if (rc != RC_SIGNATURE_INVALID) return std::nullopt;
            KeyFile key = examineKeyFile(trustFileRole(false, rc), trust);
            if (auto weak = weakKey(key.key.get(), minBits)) return "the public key " + trust + " " + *weak;
            return std::nullopt;
        }
        if (rc != RC_DEV_CERT_INVALID) return std::nullopt;
        const std::optional<uint32_t> type = storedSignType(package);
        if (!type) return std::nullopt;
        if (*type == SIGN_TYPE_DEV) return checkChain(package, request).problem;
        KeyFile ca = examineKeyFile(trustFileRole(true, rc), trust);
        if (!ca.firstCertificate) return std::nullopt;
        if (auto weak = weakKey(X509_get0_pubkey(ca.firstCertificate.get()), minBits))
            return "the CA certificate " + trust + ", whose key checks type " + std::to_string(*type) + ", " + *weak;
    } catch (const ToolError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

Json policyJson(const PolicyRequest& request, bool certificateLayout) {
    const VerifyPolicy& p = request.policy;
    static const char* const checks[] = {"clock", "fixed", "floor", "none"};
    const bool timed = p.timeCheck == PolicyTime::FIXED || p.timeCheck == PolicyTime::FLOOR;
    return Json{
        {"in_force", request.inForce},
        {"anchors", certificateLayout ? Json{{"files", request.caCerts},
                                              {"certificates", request.inForce ? "the first certificate of the first file, every certificate of the others"
                                                                               : "the first certificate of the file"}}
                                      : Json(nullptr)},
        {"intermediates", p.intermediates},
        {"chain_from_package", p.chainFromPackage},
        {"crls", p.crls},
        {"purpose", p.codeSigning ? Json("code-signing") : Json(nullptr)},
        {"min_rsa_bits", p.minRsaBits != 0 ? Json(p.minRsaBits) : Json(nullptr)},
        {"time",
         {{"check", checks[static_cast<uint32_t>(p.timeCheck) & 3]},
          {"given", timed ? Json(rfc3339(p.time)) : Json(nullptr)},
          {"seconds", timed ? Json(p.time) : Json(nullptr)}}},
    };
}

Json chainJson(const ChainCheck& check) {
    if (!check.checked) return Json(nullptr);
    Json chain = Json::array();
    for (size_t depth = 0; depth < check.chain.size(); ++depth) {
        X509* cert = check.chain[depth].certificate.get();
        EVP_PKEY* key = X509_get0_pubkey(cert);
        chain.push_back(Json{
            {"depth", depth},
            {"subject", subjectOf(cert)},
            {"issuer", issuerOf(cert)},
            {"serial", serialOf(cert)},
            {"not_before", timeText(X509_get0_notBefore(cert))},
            {"not_after", timeText(X509_get0_notAfter(cert))},
            {"key",
             {{"type", key != nullptr ? Json(keyTypeOf(key)) : Json(nullptr)},
              {"bits", key != nullptr ? Json(EVP_PKEY_get_bits(key)) : Json(nullptr)},
              {"sha256", key != nullptr ? Json(keyFingerprint(key)) : Json(nullptr)}}},
            {"sha256", certificateFingerprint(cert)},
            {"from", check.chain[depth].from},
        });
    }
    ERR_clear_error();
    return chain;
}

}  // namespace tool
