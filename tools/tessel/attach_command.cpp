// tessel attach: the second step of signing by an external signer.  The
// library judges the unsigned package, checks the signature over its covered
// range and writes the final package under a private name; the tool words
// the library's report and gives the package OUTPUT's name.
#include "command_line.h"
#include "commands.h"
#include "detached.h"
#include "digest.h"
#include "files.h"
#include "input_files.h"
#include "json_report.h"
#include "keys.h"
#include "outcome.h"
#include "overwrite_guard.h"
#include "package_map.h"
#include "write_failure.h"

#include <tessel.h>

#include <sys/stat.h>

#include <cstring>

namespace tool {

const char* const kAttachSynopsis =
    "tessel attach -s SIG (-p PUBKEY | -c CERT) [--force] [--json]\n"
    "                     -o OUTPUT UNSIGNED\n";

const char* const kAttachDescription =
    "Completes the unsigned package UNSIGNED, written by 'tessel sign --detached',\n"
    "with the signature SIG made elsewhere over its DigestInfo, e.g. by\n"
    "  openssl pkeyutl -sign -inkey KEY -in DIGEST -out SIG\n"
    "into the package OUTPUT: byte for byte the package 'tessel sign -k KEY'\n"
    "writes.  A signature that does not verify with PUBKEY or CERT, or an\n"
    "UNSIGNED that is no unsigned package, is refused (exit status 12) and\n"
    "nothing is written.  An existing OUTPUT is replaced only when it is a\n"
    "package or empty (--force replaces anything).\n";

const std::vector<OptionDefinition> kAttachOptions = {
    {'s', "signature", "SIG", "the RSA PKCS #1 v1.5 signature (raw bytes)"},
    {'p', "public-key", "PUBKEY", "the signer's public key (PEM); --pubkey is the older spelling", false, "pubkey"},
    {'c', "cert", "CERT", "or the signer's certificate (PEM)"},
    {'o', "output", "OUTPUT", "the package to write (a regular file, or a link to one)"},
    {0, "force", nullptr, "replace an OUTPUT that holds something else"},
    {0, "json", nullptr, "print the outcome as one JSON object"},
};

namespace {

struct AttachOptions {
    std::string unsignedPath, signature, output, keyPath;
    bool fromCertificate = false;
    bool json = false;
    bool force = false;
};

AttachOptions parseRequest(const ParsedOptions& opts) {
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no UNSIGNED given" : "more than one UNSIGNED given");
    if (!opts.has("signature")) throw UsageError("no signature given (-s SIG)");
    if (opts.has("public-key") == opts.has("cert")) throw UsageError("give exactly one of -p PUBKEY and -c CERT");
    if (!opts.has("output")) throw UsageError("no output given (-o OUTPUT)");
    AttachOptions r;
    r.unsignedPath = opts.operands()[0];
    r.signature = opts.value("signature");
    r.output = opts.value("output");
    r.fromCertificate = opts.has("cert");
    r.keyPath = opts.value(r.fromCertificate ? "cert" : "public-key");
    r.json = opts.has("json");
    r.force = opts.has("force");
    requireFileName("UNSIGNED", r.unsignedPath);
    requireFileName("SIG", r.signature);
    requireFileName(r.fromCertificate ? "CERT" : "PUBKEY", r.keyPath);
    requireFileName("OUTPUT", r.output);
    refuseOverlaps({{"OUTPUT", r.output}}, {{"the unsigned package", r.unsignedPath},
                                           {"the signature", r.signature},
                                           {r.fromCertificate ? "the certificate" : "the public key", r.keyPath}});
    return r;
}

// The key the signature must verify with; refusals exit as a signature
// that does not verify would.
PkeyPtr requireVerifyingKey(const AttachOptions& r) {
    const char* role = r.fromCertificate ? "the certificate" : "the public key";
    KeyFile f = examineKeyFile({role, RC_SIGNATURE_INVALID}, r.keyPath);
    auto refuse = [](const std::string& sentence) { return ToolError(sentence, RC_SIGNATURE_INVALID); };
    if (f.holdsPrivateKey())
        throw refuse(r.keyPath + " is a private key; attach takes the public key (-p) or the certificate (-c)");
    PkeyPtr key;
    if (r.fromCertificate) {
        if (!f.firstCertificate) throw refuse(r.keyPath + " holds no PEM X.509 certificate");
        key.reset(X509_get_pubkey(f.firstCertificate.get()));
    } else {
        if (f.certificate) throw refuse(r.keyPath + " is a certificate; -p takes a public key, -c a certificate");
        if (!f.key) throw refuse(r.keyPath + " holds no PEM public key");
        key = std::move(f.key);
    }
    if (!isRsa(key.get()))
        throw refuse(r.keyPath + " holds " + keyTypePhrase(key.get()) + "; packages are signed with RSA keys only");
    return key;
}

std::vector<unsigned char> readSignature(const std::string& path) {
    const std::vector<unsigned char> bytes =
        InputFile({"the signature", RC_SIGNATURE_INVALID}, path).readPrefix(SIGNATURE_MAX + 1);
    if (bytes.empty()) throw ToolError("the signature " + path + " is empty", RC_SIGNATURE_INVALID);
    if (bytes.size() > SIGNATURE_MAX)
        throw ToolError("the signature " + path + " is larger than the " + std::to_string(SIGNATURE_MAX) +
                            "-byte maximum",
                        RC_SIGNATURE_INVALID);
    return bytes;
}

// The library's reading of why UNSIGNED is no unsigned package, as a phrase;
// empty when the refusal lies elsewhere.
std::string shapeProblem(const VerificationReport& report) {
    switch (report.decidedBy) {
    case DecidedBy::MAGIC:
        return report.headerRead ? "it does not start with RUNE" : "it ends inside the 16-byte header";
    case DecidedBy::VERSION: return "its version is " + std::to_string(report.version);
    case DecidedBy::LENGTH_WORD:
        return report.signature.known && report.signature.size > 0
                   ? "it holds a signature already"
                   : "its length words do not end in a sign_len of 0 at the end of the file";
    case DecidedBy::CRC32: return "its CRC-32 does not match its contents";
    default: return "";
    }
}

// The package holds the unsigned package whole, and the signature.
uint64_t leastPackageSize(const AttachOptions& r) {
    struct stat st {};
    return ::stat(r.unsignedPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

ToolError refusal(const AttachOptions& r, const VerificationReport& report) {
    switch (report.decidedBy) {
    case DecidedBy::SIGNATURE: return ToolError(report.sentence + "; nothing was written", RC_SIGNATURE_INVALID);
    case DecidedBy::DEVELOPER_CERTIFICATE:
        return ToolError("the certificate embedded in " + r.unsignedPath + " does not certify the key " +
                             report.keySha256 + " that made " + r.signature +
                             "; the package could never verify, nothing was written",
                         RC_SIGNATURE_INVALID);
    case DecidedBy::PACKAGE_READ: return ToolError(report.sentence, RC_SIGNATURE_INVALID);
    // The library wrote to the tool's private name: the user's is r.output.
    case DecidedBy::PAYLOAD_WRITE:
        if (report.result == RC_WRITE_FAILED)
            return ToolError("the package could not be written to " + r.output +
                                 writeFailureReason(r.output, leastPackageSize(r)),
                             RC_WRITE_FAILED);
        [[fallthrough]];
    default:
        return ToolError(std::string(resultDescription(report.result)) + " (attaching " + r.signature + " to " +
                             r.unsignedPath + ")",
                         exitStatusFor(report.result));
    }
}

AttachRequest libraryRequest(const AttachOptions& r, const std::string& staged) {
    AttachRequest request;
    request.unsignedPackage = r.unsignedPath;
    request.signature = r.signature;
    request.trust = r.keyPath;
    request.trustIsCertificate = r.fromCertificate;
    request.output = staged;
    return request;
}

// What the document says beyond the request, once the package is written.
struct AttachedFacts {
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> layout;
    std::optional<uint32_t> type;
    Json key = nullptr;
};

// One shape on success and on failure.
Json attachDocument(const AttachOptions& r, const AttachedFacts& made, int status,
                    const std::optional<std::string>& cause) {
    Json doc = documentHead("attach");
    doc["result"] = resultJson(status, cause);
    doc["package"] = packageJson(r.output, made.size, made.sha256);
    doc["layout"] = jsonOrNull(made.layout);
    doc["type"] = typeJson(made.type);
    doc["inputs"] = {{"unsigned", r.unsignedPath}, {"signature", r.signature}, {"key", r.keyPath}};
    doc["key"] = made.key;
    return doc;
}

int attach(const AttachOptions& r) {
    StagedOutput staged(r.output, "OUTPUT");
    refuseReplacingAllButPackage(staged, r.force);
    requireRegularInput({"the unsigned package", RC_SIGNATURE_INVALID}, r.unsignedPath);
    VerificationReport report;
    const int rc = attachSignature(libraryRequest(r, staged.path()), &report);
    const std::string problem = rc == RC_OK ? "" : shapeProblem(report);
    if (!problem.empty())
        throw ToolError(r.unsignedPath + " is not an unsigned package from 'tessel sign --detached': " + problem,
                        RC_SIGNATURE_INVALID);
    // The key and signature files in the tool's words, whatever the library
    // found: a file it could use may still be one attach does not take.
    const PkeyPtr key = requireVerifyingKey(r);
    readSignature(r.signature);
    if (rc != RC_OK) throw refusal(r, report);
    const uint64_t size = report.packageSize;
    const std::string sha256 = r.json ? sha256OfFile(staged.path()).value_or("") : "";
    staged.commit();

    const std::string layout = report.layout == PackageLayout::CERTIFICATE ? "certificate" : "plain";
    const std::string& keyFp = report.keySha256;
    const uint32_t type = report.signType;
    if (!r.json) {
        printResult("attach: wrote " + r.output + " (" + layout + " layout, type " + std::to_string(type) + " " +
                    signTypeName(type) + ", " + std::to_string(size) + " bytes); key sha256 " + keyFp);
        return EXIT_OK;
    }
    AttachedFacts made;
    made.size = size;
    made.sha256 = sha256;
    made.layout = layout;
    made.type = type;
    made.key = keyJson(key.get(), keyFp);
    printJson(attachDocument(r, made, EXIT_OK, std::nullopt));
    return EXIT_OK;
}

}  // namespace

int runAttach(const ParsedOptions& opts) {
    const AttachOptions r = parseRequest(opts);
    try {
        return attach(r);
    } catch (const ToolError& e) {
        if (r.json) printJson(attachDocument(r, AttachedFacts(), e.status(), std::string(e.what())));
        throw;
    }
}

}  // namespace tool
