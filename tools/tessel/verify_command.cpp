// tessel verify: checks a package and extracts its payloads.
//
// The in-memory and streaming engines write payloads out before they check
// the signature, so the library is never given a name the user chose: it
// writes to private names, and only a result of RC_OK moves them to the
// user's names.  The direct engine is given the same private names, and
// nothing at all for a payload nobody asked for.
#include "command_line.h"
#include "commands.h"
#include "digest.h"
#include "engine_choice.h"
#include "files.h"
#include "hints.h"
#include "input_files.h"
#include "json_report.h"
#include "keys.h"
#include "outcome.h"
#include "package_map.h"
#include "verify_policy.h"
#include "write_failure.h"

#include <tessel.h>

#include <memory>
#include <optional>

namespace tool {

const char* const kVerifySynopsis =
    "tessel verify (-p PUBKEY | -C CACERT...) [--stream | --memory]\n"
    "                     [-o IMAGE_OUT] [--cert-out CERT_OUT] [--json] [POLICY OPTIONS]\n"
    "                     PACKAGE\n";

const char* const kVerifyDescription =
    "Verifies PACKAGE: magic, version, CRC-32, developer certificate chain\n"
    "(certificate layout, type dev) and signature.  Payloads reach IMAGE_OUT and\n"
    "CERT_OUT only when the result is RC_OK; without -o and --cert-out nothing\n"
    "is written anywhere.\n";

const std::vector<OptionDefinition> kVerifyOptions = {
    {'p', "public-key", "PUBKEY", "plain layout, checked with this PEM RSA public key"},
    {'C', "ca-cert", "CACERT",
     "certificate layout, checked against this CA certificate (PEM); repeat it to trust several", true},
    {0, "stream", nullptr, "use the streaming engine (constant memory; it stages the package in PACKAGE's directory)"},
    {0, "memory", nullptr,
     "use the in-memory engine (holds the package); without either, the direct engine, one pass in constant memory "
     "with no temporary file"},
    {'o', "output", "IMAGE_OUT", "where to put the verified image"},
    {0, "cert-out", "CERT_OUT", "where to put the verified embedded certificate (-C)"},
    {0, "json", nullptr, "print the outcome as one JSON object"},
    helpParagraph("Verification policy.  With one -C and none of the options below, only the first certificate of "
                  "CACERT is trusted and must have issued the developer certificate itself, valid by this machine's "
                  "clock.  With several -C or any of them, the first certificate of the first -C file and every "
                  "certificate of each further -C file are trust anchors, no certificate of the chain may be signed "
                  "with MD5, and (type dev only):"),
    {0, "intermediate", "FILE", "untrusted intermediate CA certificates (PEM) to build the chain from; repeatable",
     true},
    {0, "chain-from-package", nullptr,
     "the certificates after the developer certificate in the package are intermediates too"},
    {0, "crl", "FILE",
     "CRLs (PEM); repeatable.  With any, every certificate of the chain needs a valid CRL of its issuer", true},
    {0, "purpose", "code-signing",
     "the developer certificate must be no CA, and its keyUsage and extendedKeyUsage, when present, must allow "
     "digitalSignature and codeSigning"},
    {0, "min-rsa-bits", "N", "the least RSA key size of the chain, or of the key that checks any other type, or of "
                             "PUBKEY with -p"},
    {0, "at", "TIME",
     "judge validity periods at TIME, not by the clock: RFC 3339 UTC (2026-03-01T00:00:00Z) or @SECONDS"},
    {0, "not-before", "TIME", "judge them at the later of the clock and TIME"},
    {0, "no-check-time", nullptr, "do not judge validity periods (certificates, CRLs)"},
    helpParagraph("A refusal under the policy exits 11 (12 for PUBKEY too short) and names the reason."),
};

namespace {

struct Request {
    std::string package;
    bool certificateLayout = false;
    std::string trust;  // public key or the first CA certificate
    PolicyRequest policy;
    EngineKind engine = EngineKind::DIRECT;
    std::optional<std::string> imageOut, certOut;
    bool json = false;
};

// One payload's file: staged next to the user's name, or, when the user did
// not ask for it, in a scratch directory, or nowhere for the direct engine.
class PayloadFile {
public:
    PayloadFile(const std::optional<std::string>& target, const char* what, const std::string& scratchName,
                std::unique_ptr<ScratchDirectory>& scratch, EngineKind engine) {
        if (target) {
            staged_ = std::make_unique<StagedOutput>(*target, what);
            path_ = staged_->path();
        } else if (engine != EngineKind::DIRECT) {
            if (!scratch) scratch = std::make_unique<ScratchDirectory>();
            path_ = scratch->file(scratchName);
        }
    }
    const std::string& path() const { return path_; }
    std::optional<std::string> target() const {
        return staged_ ? std::optional<std::string>(staged_->target()) : std::nullopt;
    }
    void keep() {
        if (staged_) staged_->commit();
    }

private:
    std::unique_ptr<StagedOutput> staged_;
    std::string path_;
};

// The files the policy reads besides the first -C.
std::vector<std::pair<std::string, const char*>> policyFileRoles(const PolicyRequest& p) {
    std::vector<std::pair<std::string, const char*>> files;
    for (const std::string& f : p.policy.anchors) files.emplace_back(f, "the CA certificate");
    for (const std::string& f : p.policy.intermediates) files.emplace_back(f, "the intermediate file");
    for (const std::string& f : p.policy.crls) files.emplace_back(f, "the CRL file");
    return files;
}

Request parseRequest(const ParsedOptions& opts) {
    Request r;
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no PACKAGE given" : "more than one PACKAGE given");
    r.package = opts.operands()[0];
    requireFileName("PACKAGE", r.package);
    if (opts.has("public-key") == opts.has("ca-cert"))
        throw UsageError("give exactly one of -p PUBKEY (plain layout) and -C CACERT (certificate layout)");
    r.certificateLayout = opts.has("ca-cert");
    r.policy = parsePolicy(opts, r.certificateLayout);
    r.trust = r.certificateLayout ? r.policy.caCerts.front() : opts.value("public-key");
    requireFileName(r.certificateLayout ? "CACERT" : "PUBKEY", r.trust);
    if (opts.has("cert-out") && !r.certificateLayout)
        throw UsageError("--cert-out needs -C: the plain layout carries no certificate");
    r.engine = engineOf(opts);
    r.json = opts.has("json");
    if (opts.has("output")) r.imageOut = opts.value("output");
    if (opts.has("cert-out")) r.certOut = opts.value("cert-out");
    std::vector<NamedPath> outputs;
    for (const auto& [what, out] : {std::pair{"IMAGE_OUT", r.imageOut}, std::pair{"CERT_OUT", r.certOut}}) {
        if (!out) continue;
        requireFileName(what, *out);
        outputs.push_back({what, *out});
    }
    std::vector<NamedPath> inputs{{"the package", r.package},
                                  {r.certificateLayout ? "the CA certificate" : "the public key", r.trust}};
    for (const auto& [path, role] : policyFileRoles(r.policy)) inputs.push_back({role, path});
    refuseOverlaps(outputs, inputs);
    return r;
}

// Enough of a file to tell whether it starts as a package.
constexpr size_t kHeaderBytes = 64;

// Operands swapped ("verify -p fw.pkg other.pkg"): a package where the key
// or the CA certificate goes.
void refuseTrustFileThatIsPackage(const Request& r, const InputRole& role) {
    const std::optional<std::vector<unsigned char>> start = readPrefix(r.trust, kHeaderBytes);
    if (!start || !holdsPackage(r.trust, *start)) return;
    throw ToolError(std::string(role.name) + " " + r.trust + " is a tessel package, not " +
                        (r.certificateLayout ? "a CA certificate" : "a public key") + ": give " +
                        (r.certificateLayout ? "-C CACERT" : "-p PUBKEY") + " and then the package to verify",
                    role.contentStatus);
}

// The library would meet the same trouble, later and without naming the file.
// The package stays open: the report hashes it through this descriptor.
InputFile checkInputs(const Request& r) {
    InputFile package({"the package", RC_OUT_OF_BOUNDS}, r.package);
    const InputRole trustRole =
        trustFileRole(r.certificateLayout, r.certificateLayout ? RC_DEV_CERT_INVALID : RC_SIGNATURE_INVALID);
    requireRegularInput(trustRole, r.trust);
    refuseTrustFileThatIsPackage(r, trustRole);
    // Also for the types that do not read them: a file named on the command
    // line that is not there is a mistake whatever the package holds.
    for (const auto& [path, role] : policyFileRoles(r.policy))
        requireRegularInput({role, RC_DEV_CERT_INVALID}, path);
    return package;
}

// The policy's rules as the person at the terminal gave them: as options.
std::string optionWords(PolicyRule rule, const VerifyPolicy& p) {
    switch (rule) {
        case PolicyRule::ANCHORS: return "a trust anchor (-C)";
        case PolicyRule::INTERMEDIATES:
            return p.chainFromPackage ? "an intermediate (--intermediate, --chain-from-package)"
                                      : "an intermediate (--intermediate)";
        case PolicyRule::CHAIN_FROM_PACKAGE: return "--chain-from-package";
        case PolicyRule::CRLS: return "--crl";
        case PolicyRule::CODE_SIGNING: return "--purpose code-signing";
        case PolicyRule::MIN_RSA_BITS: return "--min-rsa-bits";
        case PolicyRule::TIME: return p.timeCheck == PolicyTime::FIXED ? "given with --at" : "--not-before";
        default: return "";
    }
}

// One call of the library: the result, the check that decided, the cause and
// the facts of the bytes it verified, all from the same read of the package.
VerificationReport callLibrary(const Request& r, const std::string& image, const std::string& cert) {
    VerificationRequest request;
    request.package = r.package;
    request.layout = r.certificateLayout ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
    request.trust = r.trust;
    request.imageOut = image;
    request.certOut = cert;
    request.policy = r.policy.policy;
    request.engine = r.engine;
    request.payloadDigests = r.json;
    request.ruleWords = [&policy = r.policy.policy](PolicyRule rule) { return optionWords(rule, policy); };
    ProgressLine progress("verify", r.json);
    request.progress = progress.callback();
    VerificationReport report;
    report.result = verifyPackage(request, &report);
    return report;
}

// A payload that could not be written, named by the user's path, which the
// library never saw, with the system's reason.
std::optional<std::string> payloadWriteRefusal(const VerificationReport& report, const PayloadFile& image,
                                               const std::optional<PayloadFile>& cert) {
    const bool certificate = cert && !cert->path().empty() && report.sentence.find(cert->path()) != std::string::npos;
    const PayloadFile& file = certificate ? *cert : image;
    const std::optional<std::string> target = file.target();
    if (!target) return std::nullopt;
    // The payload's size where the steps reached its length word, else the
    // package's, which holds it.
    const PayloadPlace& place = certificate ? report.certificate : report.image;
    const uint64_t needed = place.known && place.size > 0 ? place.size : report.packageSize;
    return std::string(certificate ? "the certificate" : "the image") + " could not be written to " + *target +
           writeFailureReason(*target, needed);
}

// A package that 'tessel sign --detached' left unsigned, which each engine
// refuses in its own words (cut short, a different key): named as what it is.
std::optional<std::string> unsignedPackageRefusal(const Request& r) {
    PackageInspection p;
    if (inspectPackage(r.package, p) != RC_OK) return std::nullopt;
    if (!unsignedLayout(r.certificateLayout ? p.certificate : p.plain)) return std::nullopt;
    return r.package + " is unsigned (its sign_len is 0): attach a signature made over its DigestInfo with "
                       "'tessel attach'";
}

// What the tool knows better than the library: the user's name for an
// output, and what an unsigned package is; nothing for the other refusals.
std::optional<std::string> refusalInTheUsersTerms(const Request& r, const VerificationReport& report,
                                                  const PayloadFile& image, const std::optional<PayloadFile>& cert) {
    switch (report.decidedBy) {
        case DecidedBy::PAYLOAD_WRITE: return payloadWriteRefusal(report, image, cert);
        case DecidedBy::LENGTH_WORD:
        case DecidedBy::SIGNATURE: return unsignedPackageRefusal(r);
        default: return std::nullopt;
    }
}

// The result of one verification: the library's report, or the tool's own
// refusal of an input before the library was asked.
struct Outcome {
    VerificationReport report;
    std::optional<std::string> refusal;  // the tool's sentence, when it refused first
    std::optional<std::string> packageSha256;  // for the JSON report of a verified package
    int rc() const { return report.result; }
    bool verified() const { return report.result == RC_OK; }
    std::optional<uint32_t> signType() const {
        return report.headerRead ? std::optional<uint32_t>(report.signType) : std::nullopt;
    }
    std::string cause(EngineKind engine) const {
        if (refusal) return *refusal;
        return report.sentence + engineRemedy(needOf(report, engine, true), engine);
    }
};

// What the report says about one payload; its hash only for a verified one.
struct PayloadFacts {
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> output;
};

// The size and the hash are the library's, of the bytes it verified; only
// the JSON report asks for the hash, and only the image's is shown: a
// certificate is named by its DER encoding's hash.
PayloadFacts factsOf(const PayloadFile& file, const PayloadPlace& place, bool verified, bool withHash) {
    PayloadFacts f;
    if (!verified) return f;
    f.size = place.size;
    if (withHash && !place.sha256.empty()) f.sha256 = place.sha256;
    f.output = file.target();
    return f;
}

Json payloadJson(const PayloadFacts& f) {
    return Json{{"size", jsonOrNull(f.size)}, {"sha256", jsonOrNull(f.sha256)}, {"output", jsonOrNull(f.output)}};
}

// The key of the trust file as the tool reads it, for the type and size of a
// key the library names by its fingerprint only; null when it cannot be read.
PkeyPtr trustFileKey(const Request& r) {
    try {
        return examineKeyFile(trustFileRole(r.certificateLayout, EXIT_OTHER), r.trust).key;
    } catch (const ToolError&) {
        return nullptr;
    }
}

// The key with the fingerprint `sha256`: a certificate's of the chain the
// library built, or the trust file's.
Json keyByFingerprint(const std::string& sha256, const VerificationReport& report, const EVP_PKEY* trustKey) {
    for (const CertificateFacts& c : report.chain)
        if (c.keySha256 == sha256) return keyJson(c.keyType, c.keyBits, c.keySha256);
    return keyJson(trustKey, sha256);
}

// The key of the trust file, as the library met it: the plain layout's
// public key, the CA certificate's key at the top of the chain it built, or
// the key that checked another type of the certificate layout.
std::optional<std::string> trustKeyFingerprint(const Request& r, const Outcome& o) {
    const VerificationReport& report = o.report;
    if (r.certificateLayout && !report.chain.empty()) {
        for (const CertificateFacts& c : report.chain)
            if (c.source == CertificateSource::ANCHOR_FILE && c.file == r.trust) return c.keySha256;
    }
    const bool trustKeyTried = !r.certificateLayout || (o.signType() && *o.signType() != SIGN_TYPE_DEV);
    if (trustKeyTried && !report.keySha256.empty()) return report.keySha256;
    return std::nullopt;
}

// The embedded certificate the package verified with: the library's
// depth-0 certificate of the chain it built for type dev, else the tool's
// reading of its verified copy.
Json verifiedCertificateJson(const VerificationReport& report, const PayloadFile& copy) {
    if (!report.chain.empty() && report.chain.front().source == CertificateSource::PACKAGE)
        return certificateJson(report.chain.front());
    try {
        const KeyFile f = examineKeyFile({"the certificate", EXIT_OTHER}, copy.path());
        if (f.firstCertificate) return certificateJson(f.firstCertificate.get());
    } catch (const ToolError&) {
    }
    return noCertificateJson();
}

Json certificateMember(const Outcome& o, const std::optional<PayloadFile>& copy, const std::optional<PayloadFacts>& facts) {
    if (!copy || !facts) return nullptr;
    Json c = o.verified() ? verifiedCertificateJson(o.report, *copy) : noCertificateJson();
    c["size"] = jsonOrNull(facts->size);
    c["output"] = jsonOrNull(facts->output);
    return c;
}

std::string sourceOf(const CertificateFacts& c) { return c.source == CertificateSource::PACKAGE ? "the package" : c.file; }

Json chainJson(const std::vector<CertificateFacts>& chain) {
    Json out = Json::array();
    for (const CertificateFacts& c : chain) {
        Json entry = certificateJson(c);
        entry["depth"] = c.depth;
        entry["from"] = sourceOf(c);
        out.push_back(entry);
    }
    return out;
}

// `certificate` is certificateMember's, made while the payload copies were
// still the tool's own.
void printReport(const Request& r, const Outcome& o, const PayloadFacts& image, const Json& certificate) {
    const VerificationReport& report = o.report;
    const bool read = !o.refusal && report.packageSize > 0;
    const PkeyPtr trustKey = trustFileKey(r);
    const std::optional<std::string> trustKeySha256 = trustKeyFingerprint(r, o);
    Json doc = documentHead("verify");
    doc["result"] = resultJson(exitStatusFor(o.rc()), o.verified() ? std::nullopt : std::optional<std::string>(o.cause(r.engine)));
    doc["verified"] = o.verified();
    doc["package"] = packageJson(r.package, read ? std::optional<uint64_t>(report.packageSize) : std::nullopt,
                                 o.packageSha256);
    doc["layout"] = r.certificateLayout ? "certificate" : "plain";
    doc["engine"] = engineName(r.engine);
    std::optional<uint32_t> type = o.signType();
    doc["type"] = typeJson(type);
    doc["image"] = payloadJson(image);
    doc["certificate"] = certificate;
    doc["key"] = o.verified() ? keyByFingerprint(report.keySha256, report, trustKey.get()) : noKeyJson();
    doc["trust"] = {{"kind", r.certificateLayout ? "ca-certificate" : "public-key"},
                    {"path", r.trust},
                    {"sha256", jsonOrNull(sha256OfFile(r.trust))},
                    {"key", trustKeySha256 ? keyByFingerprint(*trustKeySha256, report, trustKey.get()) : noKeyJson()}};
    doc["policy"] = policyJson(r.policy, r.certificateLayout);
    const bool chained = r.certificateLayout && type == SIGN_TYPE_DEV && !report.chain.empty();
    doc["chain"] = chained ? chainJson(report.chain) : Json(nullptr);
    printJson(doc);
}

std::string successLine(const Request& r, const Outcome& o, const PayloadFacts& image) {
    std::optional<uint32_t> type = o.signType();
    std::string line = "verify: RC_OK: " + r.package + " is valid (" +
                       (r.certificateLayout ? "certificate" : "plain") + " layout, " +
                       engineName(r.engine) + " engine, type " +
                       (type ? std::to_string(*type) + " " + signTypeName(*type) : std::string("?")) + ", image " +
                       std::to_string(image.size.value_or(0)) + " bytes); key sha256 " + o.report.keySha256;
    if (r.imageOut) line += "; image written to " + *r.imageOut;
    if (r.certOut) line += "; certificate written to " + *r.certOut;
    return line;
}

Outcome verify(const Request& r, const PayloadFile& image, const std::optional<PayloadFile>& cert) {
    Outcome o;
    std::optional<InputFile> package;
    try {
        package.emplace(checkInputs(r));
    } catch (const ToolError& e) {
        o.report.result = e.status();
        o.refusal = e.what();
        return o;
    }
    o.report = callLibrary(r, image.path(), cert ? cert->path() : std::string());
    if (!o.verified()) o.refusal = refusalInTheUsersTerms(r, o.report, image, cert);
    // Through the descriptor opened before the library read the package: the
    // bytes that verified, unless the file was written since.
    if (r.json && o.verified()) o.packageSha256 = sha256OfUnchangedFile(*package);
    return o;
}

// Only type dev has a chain: the other types of the certificate layout are
// checked with the first -C certificate's own key, which the policy judges as
// a certificate on its own (key size, validity, CRLs), with no path to build.
void warnOfUnusedPolicy(const Request& r, const Outcome& o) {
    const VerifyPolicy& p = r.policy.policy;
    if (!r.certificateLayout || !r.policy.inForce) return;
    const bool chainAsked = !p.anchors.empty() || !p.intermediates.empty() || p.chainFromPackage || p.codeSigning;
    const std::optional<uint32_t> type = o.signType();
    if (!chainAsked || !type || *type == SIGN_TYPE_DEV) return;
    printWarning("verify", r.package + " has type " + std::to_string(*type) + ", which the key of " + r.trust +
                               " checks without a chain: of the policy, only --min-rsa-bits, --crl and the time options apply to it");
}

}  // namespace

int runVerify(const ParsedOptions& opts) {
    const Request r = parseRequest(opts);

    std::unique_ptr<ScratchDirectory> scratch;
    PayloadFile image(r.imageOut, "IMAGE_OUT", "image", scratch, r.engine);
    std::optional<PayloadFile> cert;
    // The certificate layout's verification functions all take a certificate
    // output; only the direct engine takes none.
    if (r.certificateLayout) cert.emplace(r.certOut, "CERT_OUT", "certificate", scratch, r.engine);

    const Outcome o = verify(r, image, cert);
    // A refusal stays one line.
    if (o.verified()) warnOfUnusedPolicy(r, o);
    const PayloadFacts imageFacts = factsOf(image, o.report.image, o.verified(), r.json);
    const std::optional<PayloadFacts> certFacts =
        cert ? std::optional<PayloadFacts>(factsOf(*cert, o.report.certificate, o.verified(), false)) : std::nullopt;
    const Json certificateDoc = r.json ? certificateMember(o, cert, certFacts) : Json(nullptr);
    if (o.verified()) {
        image.keep();
        if (cert) cert->keep();
    }
    if (r.json) printReport(r, o, imageFacts, certificateDoc);
    if (!o.verified()) {
        const int status = exitStatusFor(o.rc());
        const std::string cause = o.cause(r.engine);
        printRefusal("verify", status, !cause.empty() ? cause : std::string(resultDescription(o.rc())) + " (" + r.package + ")");
        return status;
    }
    if (!r.json) printResult(successLine(r, o, imageFacts));
    return EXIT_OK;
}

}  // namespace tool
