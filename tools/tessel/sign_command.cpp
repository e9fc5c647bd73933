// tessel sign: an image (and a developer certificate) into a package.
//
// Everything that would make a package that can never verify is refused
// before the library is called, and the library verifies the package it
// wrote under its private name before it replaces anything.
#include "command_line.h"
#include "commands.h"
#include "detached.h"
#include "digest.h"
#include "engine_choice.h"
#include "files.h"
#include "hints.h"
#include "input_files.h"
#include "json_report.h"
#include "keys.h"
#include "outcome.h"
#include "overwrite_guard.h"
#include "package_map.h"
#include "token.h"
#include "uri.h"
#include "write_failure.h"

#include <tessel.h>


#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tool {

const char* const kSignSynopsis =
    "tessel sign -k KEY [-c DEVCERT [--intermediate FILE]... [-C CACERT]]\n"
    "                   [-t TYPE] [--stream | --memory] [--force] [--json]\n"
    "                   -o OUTPUT IMAGE\n"
    "       tessel sign --detached DIGEST [-c DEVCERT [-C CACERT]] [-t TYPE]\n"
    "                   [--stream | --memory] [--force] [--json] -o UNSIGNED IMAGE\n";

const char* const kSignDescription =
    "Signs IMAGE with the RSA private key KEY into the package OUTPUT.\n"
    "With -c the package has the certificate layout and embeds DEVCERT;\n"
    "without it, the plain layout.  The key and certificate are checked first,\n"
    "and the new package is verified before it replaces OUTPUT: OUTPUT appears\n"
    "only when signing succeeded.  An existing OUTPUT is replaced only when it is\n"
    "a package or empty, and an IMAGE that is a package already is refused:\n"
    "swapped operands would otherwise lose the image or a key (--force allows\n"
    "both).\n"
    "\n"
    "KEY and DEVCERT are files, or objects in a PKCS #11 token named by a URI:\n"
    "  -k 'pkcs11:token=release;object=fw-signing;type=private'\n"
    "  -c 'pkcs11:token=release;object=dev-cert;type=cert'\n"
    "The module comes from the URI's module-path or TESSEL_PKCS11_MODULE, else\n"
    "the modules registered with p11-kit; the PIN from its pin-source=file:PATH\n"
    "or pin-value, or TESSEL_PKCS11_PIN, else a prompt on the terminal.\n"
    "\n"
    "With --detached, nothing is signed here: UNSIGNED receives the package\n"
    "without its signature, and DIGEST the 35-byte SHA-1 DigestInfo that a\n"
    "PKCS #1 v1.5 signer signs elsewhere, e.g.\n"
    "  openssl pkeyutl -sign -inkey KEY -in DIGEST -out SIG\n"
    "and 'tessel attach' completes it.\n";

const std::vector<OptionDefinition> kSignOptions = {
    {'k', "key", "KEY", "PEM RSA private key (not encrypted), or a pkcs11: URI"},
    {'c', "cert", "DEVCERT",
     "developer certificate (PEM, or a pkcs11: URI) to embed: certificate layout; for type dev it must certify KEY"},
    {0, "intermediate", "FILE",
     "PEM intermediate CA certificates to embed after DEVCERT (repeatable), for verify --chain-from-package", true},
    {'C', "ca-cert", "CACERT",
     "also check that DEVCERT chains to this CA certificate, through the certificates after it in the slot; the "
     "types other than dev are checked with CACERT's key (--ca is the older spelling)",
     false, "ca"},
    {'t', "type", "TYPE",
     "signature type: dev (0), 1, 2, or any number below 2^32 (stored unchanged); default 1, or dev with -c"},
    {0, "detached", "DIGEST", "write the unsigned package and the DigestInfo to sign to DIGEST, instead of signing with -k"},
    {0, "stream", nullptr, "use the streaming engine (constant memory; it stages the package in OUTPUT's directory)"},
    {0, "memory", nullptr,
     "use the in-memory engine (holds the whole package); without either, the direct engine, which reads the image "
     "once and writes the package once"},
    {'o', "output", "OUTPUT", "the package to write (a regular file, or a link to one)"},
    {0, "force", nullptr,
     "replace an OUTPUT (or DIGEST) that holds something else, and sign an IMAGE that is a package already"},
    {0, "json", nullptr, "print the outcome as one JSON object"},
};

namespace {

uint32_t parseType(const std::string& text) {
    if (text == "dev") return SIGN_TYPE_DEV;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
        throw UsageError("type '" + text + "' is not dev, 1, 2 or a number");
    errno = 0;
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || value > 0xffffffffULL) throw UsageError("type '" + text + "' does not fit in 32 bits");
    return static_cast<uint32_t>(value);
}

struct SignRequest {
    std::string image, key, output;
    std::optional<std::string> cert, ca, detached;
    std::vector<std::string> intermediates;  // embedded after the certificate, in order
    uint32_t type = SIGN_TYPE_1;
    EngineKind engine = EngineKind::DIRECT;
    bool json = false;
    bool force = false;
};

SignRequest parseRequest(const ParsedOptions& opts) {
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no IMAGE given" : "more than one IMAGE given");
    if (opts.has("detached") && opts.has("key"))
        throw UsageError("--detached takes no -k: the key signs the digest elsewhere");
    if (!opts.has("key") && !opts.has("detached")) throw UsageError("no private key given (-k KEY)");
    if (!opts.has("output")) throw UsageError("no output given (-o OUTPUT)");
    if (opts.has("ca-cert") && !opts.has("cert"))
        throw UsageError("--ca-cert needs -c: it checks the developer certificate");
    if (opts.has("intermediate") && !opts.has("cert"))
        throw UsageError("--intermediate needs -c: it follows the developer certificate in the slot");
    SignRequest r;
    r.image = opts.operands()[0];
    r.key = opts.value("key");
    r.output = opts.value("output");
    if (opts.has("cert")) r.cert = opts.value("cert");
    if (opts.has("ca-cert")) r.ca = opts.value("ca-cert");
    if (opts.has("detached")) r.detached = opts.value("detached");
    r.intermediates = opts.values("intermediate");
    r.engine = engineOf(opts);
    r.json = opts.has("json");
    r.force = opts.has("force");
    requireFileName("IMAGE", r.image);
    if (!r.detached && !namesTokenObject(r.key)) requireFileName("KEY", r.key);
    requireFileName(r.detached ? "UNSIGNED" : "OUTPUT", r.output);
    if (r.detached) requireFileName("DIGEST", *r.detached);
    if (r.cert && !namesTokenObject(*r.cert)) requireFileName("DEVCERT", *r.cert);
    if (r.ca) requireFileName("CACERT", *r.ca);
    for (const std::string& path : r.intermediates) requireFileName("the --intermediate file", path);
    r.type = parseType(opts.value("type", r.cert ? "dev" : "1"));
    std::vector<NamedPath> outputs{{r.detached ? "UNSIGNED" : "OUTPUT", r.output}};
    if (r.detached) outputs.push_back({"DIGEST", *r.detached});
    std::vector<NamedPath> inputs{{"the image", r.image}};
    if (!r.detached && !namesTokenObject(r.key)) inputs.push_back({"the private key", r.key});
    if (r.cert && !namesTokenObject(*r.cert)) inputs.push_back({"the certificate", *r.cert});
    if (r.ca) inputs.push_back({"the CA certificate", *r.ca});
    for (const std::string& path : r.intermediates) inputs.push_back({"the intermediate", path});
    refuseOverlaps(outputs, inputs);
    return r;
}

// The key and certificate as the checks before signing found them.
struct SigningInputs {
    SigningKey key;  // none with --detached
    X509Ptr cert;
    std::string certShown;  // the path, or the token object
    std::string certFile;   // what the library embeds: the path, or a private copy of the slot
    bool furtherCertificates = false;  // the slot holds more than the developer certificate
    std::unique_ptr<ScratchDirectory> scratch;
};

// The slot as the checks read it: the developer certificate's bytes, then
// each intermediate file's, in a private file that nobody can change between
// the checks and the embedding.
std::string privateSlotFile(SigningInputs& in, std::string slot, const std::vector<std::string>& intermediates) {
    for (const std::string& path : intermediates) {
        const std::vector<unsigned char> bytes = requireIntermediateFile(path);
        slot.append(bytes.begin(), bytes.end());
    }
    if (!in.scratch) in.scratch = std::make_unique<ScratchDirectory>();
    return in.scratch->write("certificate.pem", slot, 0600);
}

// Without certificates after it, a developer certificate of another issuer
// can never chain: said before signing, with the way out.
void refuseUnchained(const SigningInputs& in, const std::string& caPath) {
    X509Ptr ca = requireCaCertificate(caPath, RC_DEV_CERT_INVALID);
    if (in.furtherCertificates) return;  // the library's check after signing goes through them
    auto problem = chainProblem(in.cert.get(), "the developer certificate " + in.certShown, ca.get(), caPath);
    if (!problem) return;
    X509_NAME* issuer = X509_get_issuer_name(in.cert.get());
    if (X509_NAME_cmp(issuer, X509_get_subject_name(ca.get())) != 0 &&
        X509_NAME_cmp(issuer, X509_get_subject_name(in.cert.get())) != 0)
        *problem += "; give the intermediate with --intermediate";
    throw ToolError(*problem, RC_DEV_CERT_INVALID);
}

// Advice that changes nothing: the package is written all the same.
void warnOfWeakInputs(const SignRequest& r, const SigningInputs& in) {
    const EVP_PKEY* key = in.key.key();
    if (key != nullptr && isRsa(key) && EVP_PKEY_get_bits(key) < 2048)
        printAdvice("sign", "the key " + in.key.shown + " holds a " + std::to_string(EVP_PKEY_get_bits(key)) +
                                "-bit RSA key, under 2048 bits: too short to be safe, and verify --min-rsa-bits "
                                "2048 refuses it");
    if (regularFileSize(r.image).value_or(1) == 0)
        printAdvice("sign", "the image " + r.image + " is empty: the package carries no firmware");
}

SigningInputs checkInputs(const SignRequest& r) {
    if (!r.detached) refuseMistypedTokenUri("-k", r.key);
    if (r.cert) refuseMistypedTokenUri("-c", *r.cert);
    requireRegularInput({"the image", RC_OUT_OF_BOUNDS}, r.image);
    SigningInputs in;
    if (!r.detached) in.key = requireSigningKeyOrToken(r.key);
    if (!r.cert) return in;
    const bool dev = r.type == SIGN_TYPE_DEV;
    if (namesTokenObject(*r.cert)) {
        std::string pem;
        in.cert = requireTokenCertificate(*r.cert, in.key.key(), dev, pem);
        in.certShown = shownTokenObject(*r.cert);
        in.certFile = privateSlotFile(in, pem, r.intermediates);
    } else {
        std::vector<unsigned char> bytes;
        int certificates = 0;
        in.cert = requireDeveloperCertificate(*r.cert, in.key.key(), dev, &bytes, &certificates);
        in.certShown = in.certFile = *r.cert;
        in.furtherCertificates = certificates > 1;
        if (!r.intermediates.empty())
            in.certFile = privateSlotFile(in, std::string(bytes.begin(), bytes.end()), r.intermediates);
    }
    in.furtherCertificates = in.furtherCertificates || !r.intermediates.empty();
    if (r.ca) refuseUnchained(in, *r.ca);
    return in;
}

// The library's signing request for the engine and layout, with the key
// file or with `signer` when there is one.
SigningRequest libraryRequest(const SignRequest& r, const SigningInputs& in, const std::string& staged,
                              const Signer* signer) {
    SigningRequest request;
    request.image = r.image;
    request.layout = r.cert ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
    if (r.cert) request.certificate = in.certFile;
    if (signer == nullptr) request.key = r.key;
    request.signer = signer;
    request.output = staged;
    request.type = static_cast<SignType>(r.type);
    request.engine = r.engine;
    return request;
}

// The package holds the image whole, and more.
uint64_t leastPackageSize(const SignRequest& r) {
    struct stat st {};
    return ::stat(r.image.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void refuseLibraryFailure(const SignRequest& r, const SigningInputs& in, const SigningRequest& request,
                          const SigningReport& report) {
    const int rc = report.result;
    const std::string token = tokenSignerProblem(in.key);
    if (rc == RC_SIGN_FAILED && !token.empty()) throw ToolError(token + " (signing " + r.image + ")", rc);
    // Sizes and memory: the library's sentence has the sizes, the tool the options.
    if (report.decidedBy == SigningStep::SIZE_LIMIT || rc == RC_NO_MEMORY)
        throw ToolError(report.sentence + engineRemedy(needOf(report), request.engine), exitStatusFor(rc));
    // The library wrote to the tool's private name: the user's is r.output.
    if (report.decidedBy == SigningStep::WRITE && rc == RC_WRITE_FAILED)
        throw ToolError("the package could not be written to " + r.output + writeFailureReason(r.output, leastPackageSize(r)),
                        exitStatusFor(rc));
    throw ToolError(std::string(resultDescription(rc)) + " (signing " + r.image + ")", exitStatusFor(rc));
}

// Signs into the staged name and has the library verify what it wrote, the
// way a reader would and with the engine that signed it (so --stream stays
// in constant memory); throws when either fails.
SigningReport signAndVerify(const SignRequest& r, const SigningInputs& in, const std::string& staged,
                            const Signer* signer) {
    SigningRequest request = libraryRequest(r, in, staged, signer);
    request.verifyAfterSigning = true;
    if (r.ca) request.caCert = *r.ca;
    // A token's key never reaches the library: its public half checks the package.
    ScratchDirectory scratch;
    if (signer != nullptr) request.publicKey = scratch.write("signing-key.pub", publicKeyPem(in.key.key()), 0600);
    ProgressLine progress("sign", r.json);
    request.progress = progress.callback();
    SigningReport report;
    const int rc = signPackage(request, &report);
    if (rc == RC_OK) return report;
    if (report.decidedBy != SigningStep::CHECK_AFTER_SIGNING) refuseLibraryFailure(r, in, request, report);
    // The library names the private name the package was written under.
    std::string sentence = report.sentence;
    for (size_t at = sentence.find(staged); at != std::string::npos; at = sentence.find(staged, at + r.output.size()))
        sentence.replace(at, staged.size(), r.output);
    throw ToolError(sentence + "; nothing was written to " + r.output, exitStatusFor(rc));
}


// An input as reports name it: a token object by its token and object only.
// A token URI, or a name surely meant as one, is shown as the messages show
// it: never its query or a pin-value.
Json inputName(const std::optional<std::string>& given) {
    if (!given) return nullptr;
    if (namesTokenObject(*given)) return shownTokenObject(*given);
    if (tessel::pkcs11::looksLikeMistypedUri(*given)) return tessel::pkcs11::redactedUri(*given);
    return *given;
}

// What the document says beyond the request, once the package is written.
struct SignedFacts {
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
    Json key = nullptr;
    Json certificate = nullptr;
    Json digest = nullptr;
};

// One shape on success and on failure: what was asked, and what was made.
Json signDocument(const SignRequest& r, const SignedFacts& made, int status, const std::optional<std::string>& cause) {
    Json doc = documentHead("sign");
    doc["result"] = resultJson(status, cause);
    doc["signed"] = !r.detached;
    doc["package"] = packageJson(r.output, made.size, made.sha256);
    doc["layout"] = r.cert ? "certificate" : "plain";
    doc["engine"] = engineName(r.engine);
    doc["type"] = typeJson(r.type);
    doc["inputs"] = {{"image", r.image},
                     {"key", r.detached ? Json(nullptr) : inputName(r.key)},
                     {"certificate", inputName(r.cert)},
                     {"ca", inputName(r.ca)}};
    doc["key"] = made.key;
    doc["certificate"] = made.certificate;
    doc["digest"] = made.digest;
    return doc;
}

// The embedded certificate, its SHA-256 the library's when it reported one.
Json certificateFacts(const SigningInputs& in, const SigningReport& made) {
    if (!in.cert) return nullptr;
    Json c = certificateJson(in.cert.get());
    if (!made.certificateSha256.empty()) c["sha256"] = made.certificateSha256;
    return c;
}

void report(const SignRequest& r, const SigningInputs& in, const SigningReport& signed_, const std::string& sha256) {
    const std::string layout = r.cert ? "certificate" : "plain";
    const std::string engine = engineName(r.engine);
    const std::string& keyFp = signed_.keySha256;
    const uint64_t size = signed_.packageSize;
    if (!r.json) {
        std::string line = "sign: wrote " + r.output + " (" + layout + " layout, " + engine + " engine, type " +
                           std::to_string(r.type) + " " + signTypeName(r.type) + ", " + std::to_string(size) +
                           " bytes); key sha256 " + keyFp;
        if (in.cert) line += "; certificate sha256 " + factsOf(in.cert.get()).sha256;
        printResult(line);
        return;
    }
    SignedFacts made;
    made.size = size;
    made.sha256 = sha256;
    made.key = keyJson(in.key.key(), keyFp);
    made.certificate = certificateFacts(in, signed_);
    printJson(signDocument(r, made, EXIT_OK, std::nullopt));
}

int runDetached(const SignRequest& r, const SigningInputs& in) {
    StagedOutput unsignedOut(r.output, "UNSIGNED");
    StagedOutput digestOut(*r.detached, "DIGEST");
    refuseReplacingAllButPackage(unsignedOut, r.force);
    refuseReplacingAllButDigestInfo(digestOut, r.force);
    std::vector<unsigned char> digest;
    SigningReport made;
    const SigningRequest request = libraryRequest(r, in, unsignedOut.path(), nullptr);
    const int rc = makeUnsignedPackage(request, digest, &made);
    if (rc != RC_OK) refuseLibraryFailure(r, in, request, made);
    const std::vector<unsigned char> info = sha1DigestInfo(digest);
    if (info.empty())
        throw ToolError("the unsigned package for " + r.image + " could not be made; " + r.output + " was left as it was");
    writeSyncedFile(digestOut.path(), info);
    const std::string sha256 = r.json ? sha256OfFile(unsignedOut.path()).value_or("") : "";
    unsignedOut.commit();
    digestOut.commit();
    const std::string layout = r.cert ? "certificate" : "plain";
    const std::string digestHex = hexOf(digest.data(), digest.size());
    if (!r.json) {
        std::string line = "sign: wrote " + r.output + " (unsigned, " + layout + " layout, type " +
                           std::to_string(r.type) + " " + signTypeName(r.type) + ", " + std::to_string(made.packageSize) +
                           " bytes) and " + *r.detached + " (SHA-1 DigestInfo, digest " + digestHex + ")";
        if (in.cert) line += "; certificate sha256 " + factsOf(in.cert.get()).sha256;
        printResult(line);
        return EXIT_OK;
    }
    SignedFacts facts;
    facts.size = made.packageSize;
    facts.sha256 = sha256;
    facts.certificate = certificateFacts(in, made);
    facts.digest = {{"path", *r.detached}, {"sha1", digestHex}, {"size", info.size()}};
    printJson(signDocument(r, facts, EXIT_OK, std::nullopt));
    return EXIT_OK;
}

int runSigned(const SignRequest& r) {
    StagedOutput staged(r.output, "OUTPUT");
    refuseReplacingAllButPackage(staged, r.force);
    const SigningInputs in = checkInputs(r);
    warnOfWeakInputs(r, in);
    std::optional<Signer> tokenSigner;
    if (in.key.token) tokenSigner = in.key.token->signer();
    const SigningReport signed_ = signAndVerify(r, in, staged.path(), tokenSigner ? &*tokenSigner : nullptr);
    const std::string sha256 = r.json ? sha256OfFile(staged.path()).value_or("") : "";
    staged.commit();
    report(r, in, signed_, sha256);
    return EXIT_OK;
}

}  // namespace

int runSign(const ParsedOptions& opts) {
    const SignRequest r = parseRequest(opts);
    try {
        refuseImageThatIsPackage(r.image, r.force);
        if (!r.detached) return runSigned(r);
        const SigningInputs in = checkInputs(r);
        warnOfWeakInputs(r, in);
        return runDetached(r, in);
    } catch (const ToolError& e) {
        if (r.json) printJson(signDocument(r, SignedFacts(), e.status(), std::string(e.what())));
        throw;
    }
}

}  // namespace tool
