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
#include "input_files.h"
#include "json_output.h"
#include "keys.h"
#include "outcome.h"
#include "package_map.h"
#include "token.h"

#include <tessel.h>


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tool {

const char* const kSignHelp =
    "Usage: tessel sign -k KEY [-c DEVCERT [--ca CACERT]] [-t TYPE] [--stream | --memory]\n"
    "                   [--json] -o OUTPUT IMAGE\n"
    "       tessel sign --detached DIGEST [-c DEVCERT [--ca CACERT]] [-t TYPE]\n"
    "                   [--stream | --memory] [--json] -o UNSIGNED IMAGE\n"
    "\n"
    "Signs IMAGE with the RSA private key KEY into the package OUTPUT.\n"
    "With -c the package has the certificate layout and embeds DEVCERT;\n"
    "without it, the plain layout.  The key and certificate are checked first,\n"
    "and the new package is verified before it replaces OUTPUT: OUTPUT appears\n"
    "only when signing succeeded.\n"
    "\n"
    "KEY and DEVCERT are files, or objects in a PKCS #11 token named by a URI:\n"
    "  -k 'pkcs11:token=release;object=fw-signing;type=private'\n"
    "  -c 'pkcs11:token=release;object=dev-cert;type=cert'\n"
    "The module comes from the URI's module-path or TESSEL_PKCS11_MODULE, the\n"
    "PIN from its pin-source=file:PATH or pin-value, or TESSEL_PKCS11_PIN.\n"
    "\n"
    "With --detached, nothing is signed here: UNSIGNED receives the package\n"
    "without its signature, and DIGEST the 35-byte SHA-1 DigestInfo that a\n"
    "PKCS #1 v1.5 signer signs elsewhere, e.g.\n"
    "  openssl pkeyutl -sign -inkey KEY -in DIGEST -out SIG\n"
    "and 'tessel attach' completes it.\n"
    "\n"
    "Options:\n"
    "  -k, --key KEY        PEM RSA private key (not encrypted), or a pkcs11: URI\n"
    "  -c, --cert DEVCERT   developer certificate (PEM, or a pkcs11: URI) to embed:\n"
    "                       certificate layout; for type dev it must certify KEY\n"
    "      --ca CACERT      also check that DEVCERT chains to this CA certificate\n"
    "  -t, --type TYPE      signature type: dev (0), 1, 2, or any number below 2^32\n"
    "                       (stored unchanged); default 1, or dev with -c\n"
    "      --detached DIGEST  write the unsigned package and the DigestInfo to\n"
    "                       sign to DIGEST, instead of signing with -k\n"
    "      --stream         use the streaming engine (constant memory; it stages\n"
    "                       the package in OUTPUT's directory)\n"
    "      --memory         use the in-memory engine (holds the whole package)\n"
    "                       Without either: the direct engine, which reads the\n"
    "                       image once and writes the package once\n"
    "  -o, --output OUTPUT  the package to write (a regular file, or a link to one)\n"
    "      --json           print the outcome as one JSON object\n"
    "  -v, --verbose        copy the library's log lines to standard error\n"
    "  -q, --quiet          print nothing on standard output on success\n"
    "  -h, --help           show this help\n";

const std::vector<OptionDefinition> kSignOptions = {
    {'k', "key", true},    {'c', "cert", true},   {0, "ca", true},    {'t', "type", true},
    {0, "stream", false},  {0, "memory", false},  {'o', "output", true}, {0, "json", false},
    {0, "detached", true},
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
    uint32_t type = SIGN_TYPE_1;
    EngineKind engine = EngineKind::DIRECT;
    bool json = false;
};

SignRequest parseRequest(const ParsedOptions& opts) {
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no IMAGE given" : "more than one IMAGE given");
    if (opts.has("detached") && opts.has("key"))
        throw UsageError("--detached takes no -k: the key signs the digest elsewhere");
    if (!opts.has("key") && !opts.has("detached")) throw UsageError("no private key given (-k KEY)");
    if (!opts.has("output")) throw UsageError("no output given (-o OUTPUT)");
    if (opts.has("ca") && !opts.has("cert")) throw UsageError("--ca needs -c: it checks the developer certificate");
    SignRequest r;
    r.image = opts.operands()[0];
    r.key = opts.value("key");
    r.output = opts.value("output");
    if (opts.has("cert")) r.cert = opts.value("cert");
    if (opts.has("ca")) r.ca = opts.value("ca");
    if (opts.has("detached")) r.detached = opts.value("detached");
    r.engine = engineOf(opts);
    r.json = opts.has("json");
    requireFileName("IMAGE", r.image);
    if (!r.detached && !namesTokenObject(r.key)) requireFileName("KEY", r.key);
    requireFileName(r.detached ? "UNSIGNED" : "OUTPUT", r.output);
    if (r.detached) requireFileName("DIGEST", *r.detached);
    if (r.cert && !namesTokenObject(*r.cert)) requireFileName("DEVCERT", *r.cert);
    if (r.ca) requireFileName("CACERT", *r.ca);
    r.type = parseType(opts.value("type", r.cert ? "dev" : "1"));
    std::vector<NamedPath> outputs{{r.detached ? "UNSIGNED" : "OUTPUT", r.output}};
    if (r.detached) outputs.push_back({"DIGEST", *r.detached});
    std::vector<NamedPath> inputs{{"the image", r.image}};
    if (!r.detached && !namesTokenObject(r.key)) inputs.push_back({"the private key", r.key});
    if (r.cert && !namesTokenObject(*r.cert)) inputs.push_back({"the certificate", *r.cert});
    if (r.ca) inputs.push_back({"the CA certificate", *r.ca});
    refuseOverlaps(outputs, inputs);
    return r;
}

// The key and certificate as the checks before signing found them.
struct SigningInputs {
    SigningKey key;  // none with --detached
    X509Ptr cert;
    std::string certShown;  // the path, or the token object
    std::string certFile;   // what the library embeds: the path, or the token's certificate as PEM
    std::unique_ptr<ScratchDirectory> scratch;
};

SigningInputs checkInputs(const SignRequest& r) {
    if (!r.detached) refuseMistypedTokenUri("-k", r.key);
    if (r.cert) refuseMistypedTokenUri("-c", *r.cert);
    requireRegularInput({"the image", RC_OPEN_FAILED, RC_READ_FAILED}, r.image);
    SigningInputs in;
    if (!r.detached) in.key = requireSigningKeyOrToken(r.key);
    if (!r.cert) return in;
    const bool dev = r.type == SIGN_TYPE_DEV;
    if (namesTokenObject(*r.cert)) {
        std::string pem;
        in.cert = requireTokenCertificate(*r.cert, in.key.key(), dev, pem);
        in.certShown = shownTokenObject(*r.cert);
        in.scratch = std::make_unique<ScratchDirectory>();
        in.certFile = in.scratch->write("certificate.pem", pem, 0600);
    } else {
        in.cert = requireDeveloperCertificate(*r.cert, in.key.key(), dev);
        in.certShown = in.certFile = *r.cert;
    }
    if (r.ca) {
        X509Ptr ca = requireCaCertificate(*r.ca, RC_DEV_CERT_INVALID);
        if (auto problem = chainProblem(in.cert.get(), "the developer certificate " + in.certShown, ca.get(), *r.ca))
            throw ToolError(*problem, RC_DEV_CERT_INVALID);
    }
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

void refuseLibraryFailure(const SignRequest& r, const SigningInputs& in, int rc) {
    const std::string token = tokenSignerProblem(in.key);
    if (rc == RC_SIGN_FAILED && !token.empty()) throw ToolError(token + " (signing " + r.image + ")", rc);
    throw ToolError(std::string(resultSentence(rc)) + " (signing " + r.image + ")", exitStatusFor(rc));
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
    if (report.decidedBy != SigningStep::CHECK_AFTER_SIGNING) refuseLibraryFailure(r, in, rc);
    const std::string with =
        r.cert && r.ca && r.type == SIGN_TYPE_DEV ? *r.ca : "the public half of " + in.key.shown;
    throw ToolError("the new package does not verify with " + with + " (" + resultName(rc) + "); " + r.output +
                        " was left as it was",
                    exitStatusFor(rc));
}

Json certificateDocument(const SigningInputs& in, bool token) {
    if (!in.cert) return nullptr;
    return {{token ? "uri" : "path", in.certShown},
            {"subject", nameText(X509_get_subject_name(in.cert.get()))},
            {"sha256", certificateFingerprint(in.cert.get())},
            {"key_sha256", keyFingerprint(X509_get0_pubkey(in.cert.get()))}};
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
        if (in.cert) line += "; certificate sha256 " + certificateFingerprint(in.cert.get());
        printResult(line);
        return;
    }
    Json doc;
    doc["command"] = "sign";
    doc["output"] = r.output;
    doc["size"] = size;
    doc["sha256"] = sha256;
    doc["layout"] = layout;
    doc["engine"] = engine;
    doc["type"] = {{"value", r.type}, {"name", signTypeName(r.type)}};
    doc["key"] = {{in.key.token ? "uri" : "path", in.key.shown}, {"sha256", keyFp}};
    doc["certificate"] = certificateDocument(in, r.cert && namesTokenObject(*r.cert));
    printJson(doc);
}

int runDetached(const SignRequest& r, const SigningInputs& in) {
    StagedOutput unsignedOut(r.output, "UNSIGNED");
    StagedOutput digestOut(*r.detached, "DIGEST");
    std::vector<unsigned char> digest;
    SigningReport made;
    const int rc = makeUnsignedPackage(libraryRequest(r, in, unsignedOut.path(), nullptr), digest, &made);
    if (rc != RC_OK) refuseLibraryFailure(r, in, rc);
    if (digest.size() != kSha1Length)
        throw ToolError("the unsigned package for " + r.image + " could not be made; " + r.output + " was left as it was");
    const std::vector<unsigned char> info = sha1DigestInfo(digest);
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
        if (in.cert) line += "; certificate sha256 " + certificateFingerprint(in.cert.get());
        printResult(line);
        return EXIT_OK;
    }
    Json doc;
    doc["command"] = "sign";
    doc["output"] = r.output;
    doc["signed"] = false;
    doc["size"] = made.packageSize;
    doc["sha256"] = sha256;
    doc["layout"] = layout;
    doc["engine"] = engineName(r.engine);
    doc["type"] = {{"value", r.type}, {"name", signTypeName(r.type)}};
    doc["digest"] = {{"path", *r.detached}, {"sha1", digestHex}, {"size", info.size()}};
    doc["key"] = nullptr;
    doc["certificate"] = certificateDocument(in, r.cert && namesTokenObject(*r.cert));
    printJson(doc);
    return EXIT_OK;
}

}  // namespace

int runSign(const ParsedOptions& opts) {
    const SignRequest r = parseRequest(opts);
    if (r.detached) return runDetached(r, checkInputs(r));
    StagedOutput staged(r.output, "OUTPUT");
    const SigningInputs in = checkInputs(r);
    std::optional<Signer> tokenSigner;
    if (in.key.token) tokenSigner = in.key.token->signer();
    const SigningReport signed_ = signAndVerify(r, in, staged.path(), tokenSigner ? &*tokenSigner : nullptr);
    const std::string sha256 = r.json ? sha256OfFile(staged.path()).value_or("") : "";
    staged.commit();
    report(r, in, signed_, sha256);
    return EXIT_OK;
}

}  // namespace tool
