// tessel attach: the second step of signing by an external signer.  The
// signature is checked against the unsigned package's own digest before
// anything is written, the library then writes the container from the
// unsigned package's image (and certificate) with that signature, and the
// result is verified before it takes OUTPUT's name.
#include "command_line.h"
#include "commands.h"
#include "detached.h"
#include "digest.h"
#include "files.h"
#include "input_files.h"
#include "json_output.h"
#include "keys.h"
#include "outcome.h"
#include "package_map.h"

#include <tessel.h>

#include <cstring>

namespace tool {

const char* const kAttachHelp =
    "Usage: tessel attach -s SIG (-p PUBKEY | -c CERT) [--json] -o OUTPUT UNSIGNED\n"
    "\n"
    "Completes the unsigned package UNSIGNED, written by 'tessel sign --detached',\n"
    "with the signature SIG made elsewhere over its DigestInfo, e.g. by\n"
    "  openssl pkeyutl -sign -inkey KEY -in DIGEST -out SIG\n"
    "into the package OUTPUT: byte for byte the package 'tessel sign -k KEY'\n"
    "writes.  A signature that does not verify with PUBKEY or CERT, or an\n"
    "UNSIGNED that is no unsigned package, is refused (exit status 12) and\n"
    "nothing is written.\n"
    "\n"
    "Options:\n"
    "  -s, --signature SIG  the RSA PKCS #1 v1.5 signature (raw bytes)\n"
    "  -p, --pubkey PUBKEY  the signer's public key (PEM)\n"
    "  -c, --cert CERT      or the signer's certificate (PEM)\n"
    "  -o, --output OUTPUT  the package to write (a regular file, or a link to one)\n"
    "      --json           print the outcome as one JSON object\n"
    "  -v, --verbose        copy the library's log lines to standard error\n"
    "  -q, --quiet          print nothing on standard output on success\n"
    "  -h, --help           show this help\n";

const std::vector<OptionDefinition> kAttachOptions = {
    {'s', "signature", true}, {'p', "pubkey", true}, {'c', "cert", true}, {'o', "output", true},
    {0, "json", false},
};

namespace {

struct AttachRequest {
    std::string unsignedPath, signature, output, keyPath;
    bool fromCertificate = false;
    bool json = false;
};

AttachRequest parseRequest(const ParsedOptions& opts) {
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no UNSIGNED given" : "more than one UNSIGNED given");
    if (!opts.has("signature")) throw UsageError("no signature given (-s SIG)");
    if (opts.has("pubkey") == opts.has("cert")) throw UsageError("give exactly one of -p PUBKEY and -c CERT");
    if (!opts.has("output")) throw UsageError("no output given (-o OUTPUT)");
    AttachRequest r;
    r.unsignedPath = opts.operands()[0];
    r.signature = opts.value("signature");
    r.output = opts.value("output");
    r.fromCertificate = opts.has("cert");
    r.keyPath = opts.value(r.fromCertificate ? "cert" : "pubkey");
    r.json = opts.has("json");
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
PkeyPtr requireVerifyingKey(const AttachRequest& r) {
    const char* role = r.fromCertificate ? "the certificate" : "the public key";
    KeyFile f = examineKeyFile({role, RC_SIGNATURE_INVALID, RC_SIGNATURE_INVALID}, r.keyPath);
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
        InputFile({"the signature", RC_SIGNATURE_INVALID, RC_SIGNATURE_INVALID}, path).readPrefix(SIGNATURE_MAX + 1);
    if (bytes.empty()) throw ToolError("the signature " + path + " is empty", RC_SIGNATURE_INVALID);
    if (bytes.size() > SIGNATURE_MAX)
        throw ToolError("the signature " + path + " is larger than the " + std::to_string(SIGNATURE_MAX) +
                            "-byte maximum",
                        RC_SIGNATURE_INVALID);
    return bytes;
}

// Gives the library the signature made elsewhere, once it has seen that the
// library digested the bytes the signature was made over.
struct Replay {
    const std::vector<unsigned char>* digest;
    const std::vector<unsigned char>* signature;
    static int sign(void* context, const unsigned char* digest, uint32_t length, unsigned char* sig,
                    uint32_t capacity) {
        const Replay* self = static_cast<const Replay*>(context);
        if (length != self->digest->size() || std::memcmp(digest, self->digest->data(), length) != 0 ||
            self->signature->size() > capacity)
            return -1;
        std::memcpy(sig, self->signature->data(), self->signature->size());
        return static_cast<int>(self->signature->size());
    }
};

std::string writeSlice(ScratchDirectory& scratch, const std::string& name, const FileBytes& bytes, uint64_t offset,
                       uint64_t size) {
    return scratch.write(
        name, std::string(reinterpret_cast<const char*>(bytes.data() + offset), static_cast<size_t>(size)), 0600);
}

}  // namespace

int runAttach(const ParsedOptions& opts) {
    const AttachRequest r = parseRequest(opts);
    StagedOutput staged(r.output, "OUTPUT");
    FileBytes bytes(r.unsignedPath, {"the unsigned package", RC_OPEN_FAILED, RC_READ_FAILED});
    const UnsignedReading reading = readUnsigned(bytes.data(), bytes.size());
    if (!reading.parts)
        throw ToolError(r.unsignedPath + " is not an unsigned package from 'tessel sign --detached': " +
                            reading.problem,
                        RC_SIGNATURE_INVALID);
    const UnsignedParts& p = *reading.parts;
    PkeyPtr key = requireVerifyingKey(r);
    const std::vector<unsigned char> signature = readSignature(r.signature);
    const std::vector<unsigned char> digest = sha1Of(bytes.data() + 8, static_cast<size_t>(p.signLenOffset - 8));
    if (!libraryVerifies(bytes.data() + 8, p.signLenOffset - 8, signature.data(), signature.size(), key.get()))
        throw ToolError("the signature " + r.signature + " does not verify with " + r.keyPath + " (key " +
                            keyFingerprint(key.get()) + ") over the digest of " + r.unsignedPath +
                            "; nothing was written",
                        RC_SIGNATURE_INVALID);

    ScratchDirectory scratch;
    const std::string image = writeSlice(scratch, "image", bytes, p.imageOffset, p.imageSize);
    std::string cert;
    X509Ptr embedded;
    if (p.certificateLayout) {
        cert = writeSlice(scratch, "certificate.pem", bytes, p.certificateOffset, p.certificateSize);
        KeyFile c = examineKeyFile({"the embedded certificate", RC_SIGNATURE_INVALID, RC_SIGNATURE_INVALID}, cert);
        embedded = std::move(c.firstCertificate);
        // Type dev is checked with the embedded certificate's key: a
        // signature by another key would make a package that never verifies.
        const EVP_PKEY* certified = embedded ? X509_get0_pubkey(embedded.get()) : nullptr;
        if (p.type == SIGN_TYPE_DEV && (certified == nullptr || EVP_PKEY_eq(certified, key.get()) != 1))
            throw ToolError("the certificate embedded in " + r.unsignedPath + " does not certify the key " +
                                keyFingerprint(key.get()) + " that made " + r.signature +
                                "; the package could never verify, nothing was written",
                            RC_SIGNATURE_INVALID);
    }

    Replay replay{&digest, &signature};
    const Signer signer{&Replay::sign, &replay};
    const SignType type = static_cast<SignType>(p.type);
    DigitalSign engine;
    const int rc = p.certificateLayout ? engine.signFromBuffer(image, staged.path(), signer, cert, type)
                                       : engine.signFromBuffer(image, staged.path(), signer, type);
    if (rc != RC_OK)
        throw ToolError(std::string(resultSentence(rc)) + " (attaching " + r.signature + " to " + r.unsignedPath + ")",
                        exitStatusFor(rc));
    int verified;
    if (p.certificateLayout) {
        verified = packageVerifiesWithKey(staged.path(), true, key.get()) ? RC_OK : RC_SIGNATURE_INVALID;
    } else {
        const std::string pub = scratch.write("signer.pub", publicKeyPem(key.get()), 0600);
        verified = verifyUsbDeploy(staged.path(), scratch.file("image.out"), pub);
    }
    if (verified != RC_OK)
        throw ToolError("the new package does not verify with " + r.keyPath + " (" + resultName(verified) + "); " +
                            r.output + " was left as it was",
                        exitStatusFor(verified));
    const uint64_t size = regularFileSize(staged.path()).value_or(0);
    const std::string sha256 = r.json ? sha256OfFile(staged.path()).value_or("") : "";
    staged.commit();

    const std::string layout = p.certificateLayout ? "certificate" : "plain";
    const std::string keyFp = keyFingerprint(key.get());
    if (!r.json) {
        printResult("attach: wrote " + r.output + " (" + layout + " layout, type " + std::to_string(p.type) + " " +
                    signTypeName(p.type) + ", " + std::to_string(size) + " bytes); key sha256 " + keyFp);
        return EXIT_OK;
    }
    Json doc;
    doc["command"] = "attach";
    doc["output"] = r.output;
    doc["size"] = size;
    doc["sha256"] = sha256;
    doc["layout"] = layout;
    doc["type"] = {{"value", p.type}, {"name", signTypeName(p.type)}};
    doc["key"] = {{"path", r.keyPath}, {"sha256", keyFp}};
    printJson(doc);
    return EXIT_OK;
}

}  // namespace tool
