// tessel sign: an image (and a developer certificate) into a package.
//
// Everything that would make a package that can never verify is refused
// before the library is called, and the package the library wrote is
// verified under its private name before it replaces anything.
#include "command_line.h"
#include "commands.h"
#include "diagnosis.h"
#include "digest.h"
#include "files.h"
#include "json_output.h"
#include "keys.h"
#include "outcome.h"
#include "package_map.h"

#include <tessel.h>

#include <cerrno>
#include <cstdlib>

namespace tool {

const char* const kSignHelp =
    "Usage: tessel sign -k KEY [-c DEVCERT [--ca CACERT]] [-t TYPE] [--stream]\n"
    "                   [--json] -o OUTPUT IMAGE\n"
    "\n"
    "Signs IMAGE with the PEM RSA private key KEY into the package OUTPUT.\n"
    "With -c the package has the certificate layout and embeds DEVCERT;\n"
    "without it, the plain layout.  The key and certificate are checked first,\n"
    "and the new package is verified before it replaces OUTPUT: OUTPUT appears\n"
    "only when signing succeeded.\n"
    "\n"
    "Options:\n"
    "  -k, --key KEY        PEM RSA private key (not encrypted)\n"
    "  -c, --cert DEVCERT   developer certificate (PEM) to embed: certificate layout;\n"
    "                       for type dev it must certify KEY\n"
    "      --ca CACERT      also check that DEVCERT chains to this CA certificate\n"
    "  -t, --type TYPE      signature type: dev (0), 1, 2, or any number below 2^32\n"
    "                       (stored unchanged); default 1, or dev with -c\n"
    "      --stream         use the streaming engine (constant memory; it stages\n"
    "                       the package in OUTPUT's directory)\n"
    "  -o, --output OUTPUT  the package to write (a regular file, or a link to one)\n"
    "      --json           print the outcome as one JSON object\n"
    "  -v, --verbose        copy the library's log lines to standard error\n"
    "  -q, --quiet          print nothing on standard output on success\n"
    "  -h, --help           show this help\n";

const std::vector<OptionDefinition> kSignOptions = {
    {'k', "key", true},    {'c', "cert", true},  {0, "ca", true},   {'t', "type", true},
    {0, "stream", false},  {'o', "output", true}, {0, "json", false},
};

namespace {

struct SignRequest {
    std::string image, key, output;
    std::optional<std::string> cert, ca;
    uint32_t type = SIGN_TYPE_1;
    bool stream = false;
    bool json = false;
};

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

void refuseOverwriting(const std::string& output, const std::string& input, const char* what) {
    if (output == input || sameFile(output, input))
        throw UsageError(std::string("the output would overwrite the ") + what);
}

SignRequest parseRequest(const ParsedOptions& opts) {
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no IMAGE given" : "more than one IMAGE given");
    if (!opts.has("key")) throw UsageError("no private key given (-k KEY)");
    if (!opts.has("output")) throw UsageError("no output given (-o OUTPUT)");
    if (opts.has("ca") && !opts.has("cert")) throw UsageError("--ca needs -c: it checks the developer certificate");
    SignRequest r;
    r.image = opts.operands()[0];
    r.key = opts.value("key");
    r.output = opts.value("output");
    if (opts.has("cert")) r.cert = opts.value("cert");
    if (opts.has("ca")) r.ca = opts.value("ca");
    r.stream = opts.has("stream");
    r.json = opts.has("json");
    requireFileName("IMAGE", r.image);
    requireFileName("KEY", r.key);
    requireFileName("OUTPUT", r.output);
    if (r.cert) requireFileName("DEVCERT", *r.cert);
    if (r.ca) requireFileName("CACERT", *r.ca);
    r.type = parseType(opts.value("type", r.cert ? "dev" : "1"));
    refuseOverwriting(r.output, r.image, "image");
    refuseOverwriting(r.output, r.key, "key");
    if (r.cert) refuseOverwriting(r.output, *r.cert, "certificate");
    return r;
}

// The key and certificate as the checks before signing found them.
struct SigningInputs {
    PkeyPtr key;
    X509Ptr cert;
};

SigningInputs checkInputs(const SignRequest& r) {
    requireRegularInput({"the image", RC_OPEN_FAILED, RC_READ_FAILED}, r.image);
    SigningInputs in;
    in.key = requireSigningKey(r.key);
    if (!r.cert) return in;
    in.cert = requireDeveloperCertificate(*r.cert, in.key.get(), r.type == SIGN_TYPE_DEV);
    if (r.ca) {
        X509Ptr ca = requireCaCertificate(*r.ca, RC_DEV_CERT_INVALID);
        if (auto problem = chainProblem(in.cert.get(), "the developer certificate " + *r.cert, ca.get(), *r.ca))
            throw ToolError(*problem, RC_DEV_CERT_INVALID);
    }
    return in;
}

int callSigner(const SignRequest& r, const std::string& staged) {
    const SignType type = static_cast<SignType>(r.type);
    DigitalSign engine;
    if (r.cert)
        return r.stream ? engine.signFromBuffer(r.image, staged, r.key, *r.cert, type)
                        : signPackage(r.image, *r.cert, r.key, type, staged);
    return r.stream ? signUsbDeploy(r.image, r.key, type, staged) : engine.sign(r.image, staged, r.key, type);
}

// The certificate layout without a CA to check the chain against (and any
// type but dev, which the device checks with its own certificate's key):
// the signature is checked here with the signing key.
bool signatureVerifiesWithKey(const std::string& package, EVP_PKEY* key) {
    FileBytes bytes(package, {"the new package", RC_OPEN_FAILED, RC_READ_FAILED});
    const PackageReport r = inspectPackage(bytes.data(), bytes.size());
    std::optional<SignedParts> parts = signedParts(r.certificate);
    return r.certificate.fit == Fit::Exact && r.header.crc == r.header.computedCrc && parts &&
           matchSignature(bytes.data(), *parts, key) == SignatureMatch::Verifies;
}

// Verifies the staged package the way a reader would; throws when it fails.
// The streaming verifier whichever engine signed: the two read the same
// bytes, and it needs no second copy of the package in memory.
void verifyStagedPackage(const SignRequest& r, const std::string& staged, EVP_PKEY* key) {
    ScratchDirectory scratch;
    const std::string image = scratch.file("image"), cert = scratch.file("certificate");
    DigitalSign engine;
    int rc;
    std::string with;
    if (!r.cert) {
        const std::string pub = scratch.file("signing-key.pub");
        writeNewFile(pub, publicKeyPem(key), 0600);
        rc = verifyUsbDeploy(staged, image, pub);
        with = "the public half of " + r.key;
    } else if (r.ca && r.type == SIGN_TYPE_DEV) {
        rc = engine.verifyFromBuffer(staged, *r.ca, image, cert);
        with = *r.ca;
    } else {
        rc = signatureVerifiesWithKey(staged, key) ? RC_OK : RC_SIGNATURE_INVALID;
        with = "the public half of " + r.key;
    }
    if (rc != RC_OK)
        throw ToolError("the new package does not verify with " + with + " (" + resultName(rc) + "); " + r.output +
                            " was left as it was",
                        exitStatusFor(rc));
}

void report(const SignRequest& r, const SigningInputs& in, uint64_t size, const std::string& sha256) {
    const std::string layout = r.cert ? "certificate" : "plain";
    const std::string engine = r.stream ? "streaming" : "in-memory";
    const std::string keyFp = keyFingerprint(in.key.get());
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
    doc["key"] = {{"path", r.key}, {"sha256", keyFp}};
    if (in.cert)
        doc["certificate"] = {{"path", *r.cert},
                              {"subject", nameText(X509_get_subject_name(in.cert.get()))},
                              {"sha256", certificateFingerprint(in.cert.get())},
                              {"key_sha256", keyFingerprint(X509_get0_pubkey(in.cert.get()))}};
    else
        doc["certificate"] = nullptr;
    printJson(doc);
}

}  // namespace

int runSign(const ParsedOptions& opts) {
    const SignRequest r = parseRequest(opts);
    StagedOutput staged(r.output, "OUTPUT");
    const SigningInputs in = checkInputs(r);
    const int rc = callSigner(r, staged.path());
    if (rc != RC_OK) throw ToolError(std::string(resultSentence(rc)) + " (signing " + r.image + ")", exitStatusFor(rc));
    verifyStagedPackage(r, staged.path(), in.key.get());
    const uint64_t size = regularFileSize(staged.path()).value_or(0);
    const std::string sha256 = r.json ? sha256OfFile(staged.path()).value_or("") : "";
    staged.commit();
    report(r, in, size, sha256);
    return EXIT_OK;
}

}  // namespace tool
