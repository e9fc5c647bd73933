// The signing request's entry point, the check after signing, and the words
// of the signing report.
#include "operations/sign_report.h"

#include <cstring>

#include "chain/chain_outcome.h"
#include "operations/verify_steps.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"

namespace tessel {
namespace {

// The engines that assemble the package in a file beside the output.
bool staged(const SigningRequest& request) { return request.engine != EngineKind::MEMORY; }
bool withCertificate(const SigningRequest& request) { return request.layout == PackageLayout::CERTIFICATE; }
// The package a device checks with its embedded certificate's key.
bool checkedByEmbeddedCertificate(const SigningRequest& request) {
    return withCertificate(request) && request.type == SIGN_TYPE_DEV;
}
// The other types of the certificate layout: every verifier checks them with
// the key of its CA certificate file, so with a CA file that key decides.
bool checkedByCaKey(const SigningRequest& request) {
    return withCertificate(request) && request.type != SIGN_TYPE_DEV && !request.caCert.empty();
}
// The check names its trust file: the CA certificate file or a public key file.
bool checkedByTrustFile(const SigningRequest& request) {
    return checkedByEmbeddedCertificate(request) || checkedByCaKey(request);
}

const char* signMethod(const SigningRequest& request) {
    switch (request.engine) {
        case EngineKind::STREAM: return "DigitalSign::signFromBuffer";
        case EngineKind::DIRECT: return "DirectEngine::sign";
        default: return "DigitalSign::sign";
    }
}

int signOn(EngineKind engine, const SignRequest& request) {
    DigitalSign memory;
    switch (engine) {
        case EngineKind::STREAM: return signStaged(request);
        case EngineKind::DIRECT: return signDirect(request);
        default: return signInMemory(memory, request);
    }
}

// What a key file that yields no signing key holds, after its name.
std::string keyFileHolds(const TrustFileContents& contents) {
    using Kind = TrustFileContents::Kind;
    switch (contents.kind) {
        case Kind::PrivateKey:
            return contents.keyType == "unreadable" || contents.keyType.empty()
                       ? "holds a private key that cannot be read"
                       : "holds " + withArticle(contents.keyType) + " private key";
        case Kind::EncryptedPrivateKey: return "is an encrypted private key, and the library never asks for a passphrase";
        case Kind::PublicKey: return "is a public key (" + withArticle(contents.keyType) + " key), not a private key";
        case Kind::Pkcs1PublicKey: return "is an RSA public key in PKCS #1 form, not a private key";
        case Kind::Certificate: return "is a certificate, not a private key";
        default: return contents.phrase();
    }
}

}  // namespace

SignFindings::SignFindings(SigningReport* report, const SigningRequest& request)
    : report_(report), request_(request) {
    if (report_ == nullptr) return;
    *report_ = SigningReport();
    report_->layout = request.layout;
    report_->signType = request.type;
}

int SignFindings::prepareRefused(int rc) {
    if (rc == RC_WRITE_FAILED) return stagingRefused(rc);
    return refuse(rc, rc == RC_NO_MEMORY ? SigningStep::LIBRARY : SigningStep::SIZE_LIMIT, [&] {
        uint64_t image = 0, cert = 0;
        if (!querySize(request_.image, image)) {
            report_->decidedBy = SigningStep::IMAGE_READ;
            return "the image " + request_.image + " cannot be opened as a regular file";
        }
        if (withCertificate(request_) && !querySize(request_.certificate, cert)) {
            report_->decidedBy = SigningStep::IMAGE_READ;
            return "the certificate file " + request_.certificate + " cannot be opened as a regular file";
        }
        std::string sizes = "the image " + request_.image + " is " + std::to_string(image) + " bytes";
        if (withCertificate(request_))
            sizes += " and the certificate file " + request_.certificate + " " + std::to_string(cert) + " bytes";
        if (rc == RC_NO_MEMORY) return sizes + ": the block for the package could not be allocated";
        return sizes + ", which with the 4 KiB signature overhead reaches the 2 GiB container limit";
    });
}

int SignFindings::payloadRefused(int rc, const std::string& path, uint64_t expected, uint32_t copied) {
    if (rc == RC_WRITE_FAILED) return stagingRefused(rc);
    if (rc == RC_NO_MEMORY) return refuse(rc, SigningStep::LIBRARY, [] { return std::string("out of memory"); });
    return refuse(rc, SigningStep::IMAGE_READ, [&] {
        const std::string named = (path == request_.image ? "the image " : "the certificate file ") + path;
        if (rc == RC_OPEN_FAILED) return named + " cannot be opened as a regular file";
        return named + " could not be read whole: " + std::to_string(copied) + " of its " + std::to_string(expected) +
               " bytes arrived, or it changed size while it was read";
    });
}

int SignFindings::certificateRefused(bool scanned, const std::string& path) {
    if (!scanned)
        return refuse(RC_SIGN_FAILED, SigningStep::IMAGE_READ, [&] {
            return "the certificate file " + path + " could not be examined for private key material";
        });
    return refuse(RC_SIGN_FAILED, SigningStep::CERTIFICATE_FILE, [&] {
        return "the certificate file " + path +
               " holds private key material (a private key in PEM or DER form); every package would publish it";
    });
}

int SignFindings::signatureRefused() {
    if (request_.signer != nullptr)
        return refuse(RC_SIGN_FAILED, SigningStep::SIGNER, [] {
            return std::string("the signer gave no signature: it failed, or returned a length outside 1 to ") +
                   std::to_string(SIGNATURE_MAX) + " bytes";
        });
    EVP_PKEY* key = key_.key.get();
    if (key != nullptr && EVP_PKEY_get_size(key) > static_cast<int>(SIGNATURE_MAX))
        return refuse(RC_SIGN_FAILED, SigningStep::KEY_FILE, [&] {
            return "the key file " + request_.key + " holds a " + std::to_string(EVP_PKEY_get_bits(key)) +
                   "-bit RSA key, too large for the " + std::to_string(SIGNATURE_MAX) + "-byte signature area";
        });
    if (key != nullptr)
        return refuse(RC_SIGN_FAILED, SigningStep::LIBRARY, [&] {
            return "an OpenSSL step of the signature with the key file " + request_.key + " failed";
        });
    return refuse(RC_SIGN_FAILED, SigningStep::KEY_FILE, [&] { return keyFileWords(); });
}

std::string SignFindings::keyFileWords() const {
    return "the key file " + request_.key + " " + keyFileHolds(key_.contents) +
           "; packages are signed with an unencrypted PEM RSA private key";
}

int SignFindings::stagingRefused(int rc) {
    if (rc == RC_NO_MEMORY) return refuse(rc, SigningStep::LIBRARY, [] { return std::string("out of memory"); });
    return refuse(rc, SigningStep::WRITE, [&] {
        return staged(request_) ? "the staging file beside " + request_.output + " could not be written"
                                   : std::string("the package could not be assembled in memory");
    });
}

int SignFindings::outputRefused(int rc) {
    return refuse(rc, SigningStep::WRITE, [&] {
        return request_.output + (rc == RC_OPEN_FAILED ? " cannot be created or opened for writing"
                                                       : " could not be written whole (a write or flush failed)");
    });
}

int SignFindings::outputNamesAnInput() {
    return refuse(RC_OPEN_FAILED, SigningStep::WRITE, [&] {
        return "the output " + request_.output + " names an input of the call (by name or through a link)";
    });
}

int SignFindings::publishRefused(int rc) {
    return refuse(rc, SigningStep::WRITE,
                  [&] { return "the signed package could not be given the name " + request_.output; });
}

int SignFindings::undecided(int rc) {
    if (rc == RC_OPEN_FAILED && staged(request_))
        return refuse(rc, SigningStep::WRITE, [&] {
            return "the staging file beside " + request_.output + " could not be created in its directory";
        });
    return refuse(rc, SigningStep::LIBRARY, [] { return std::string("out of memory"); });
}

void SignFindings::assembled(ContainerStore& store, const Layout& layout, uint32_t sigLen) {
    if (report_ == nullptr) return;
    if (layout.withCertificate) {
        report_->certificate = PayloadPlace{true, layout.certAt(), layout.certLen, {}};
        X509Ptr cert = store.certificate(layout.certAt(), layout.certLen);
        if (cert) report_->certificateSha256 = certificateSha256(cert.get());
    }
    report_->image = PayloadPlace{true, layout.imageAt(), layout.imageLen, {}};
    report_->signature = PayloadPlace{true, layout.signatureAt(), sigLen, {}};
    report_->packageSize = layout.end(sigLen);
    if (key_.key) report_->keySha256 = keySha256(key_.key.get());
}

void SignFindings::written() {
    decided_ = true;
    if (report_ == nullptr) return;
    if (report_->keySha256.empty() && report_->checked) report_->keySha256 = report_->check.keySha256;
    report_->sentence = "wrote " + request_.output + " (" + (withCertificate(request_) ? "certificate" : "plain") +
                        " layout, type " + std::to_string(request_.type) + ", " +
                        std::to_string(report_->packageSize) + " bytes)";
    if (!report_->keySha256.empty()) report_->sentence += ", signed with key " + report_->keySha256;
    if (report_->checked) report_->sentence += "; " + report_->check.sentence;
}

namespace {

// The trust of the check after signing, read before the package is written.
// The key file's public half joins it once the signature step has read it.
WrittenPackageCheck checkTrust(const SigningRequest& request, bool reported) {
    WrittenPackageCheck check;
    if (checkedByEmbeddedCertificate(request)) {
        check.chain = !request.caCert.empty();
        if (check.chain) check.caCert = certificateInHand(request.caCert.c_str());
    } else if (checkedByCaKey(request)) {
        check.caKey = true;
        check.caCert = certificateInHand(request.caCert.c_str(), reported ? &check.contents : nullptr);
    } else if (!request.publicKey.empty()) {
        check.publicKey = publicKeyInHand(request.publicKey.c_str(), reported ? &check.contents : nullptr);
    }
    return check;
}

// The name the check's lines and sentences give its trust.
const std::string& checkTrustName(const SigningRequest& request) {
    if (checkedByTrustFile(request)) return request.caCert;
    return request.publicKey.empty() ? request.key : request.publicKey;
}

// Without a public key file the key file's public half checks the package;
// a signer's package has none, and its check fails as for a missing file.
void takePublicHalf(WrittenPackageCheck& check, SigningKeyFile& used) {
    if (!used.key) {
        check.contents.kind = TrustFileContents::Kind::Missing;
        return;
    }
    check.publicKey.key = std::move(used.key);
    check.publicKey.opened = true;
}

// What to do about a package of another type whose signature the CA
// certificate's key does not verify.
std::string caKeyRemedy(const SigningRequest& request, int rc) {
    if (!checkedByCaKey(request) || rc != RC_SIGNATURE_INVALID) return "";
    const std::string type = std::to_string(request.type);
    return "; sign type " + type + " with the key of " + request.caCert +
           ", or use type 0 (dev) to have it checked through the embedded certificate";
}

// Verifies the package just written, with the engine that wrote it; the
// payloads it would extract go nowhere.
int checkWritten(const SigningRequest& request, WrittenPackageCheck& check, SignFindings& findings,
                 SigningReport* report, int packageFd) {
    const std::string nowhere;
    VerifyRequest verify{request.output, checkTrustName(request), nowhere,
                         withCertificate(request) ? &request.output : nullptr, nullptr,
                         report != nullptr ? &report->check : nullptr, &check};
    verify.packageFd = packageFd;
    const int rc = verifyOn(request.engine, verify);
    if (report != nullptr) report->checked = true;
    if (rc == RC_OK) return RC_OK;
    logError("tessel, %s, package written does not verify, file : %s\n", signMethod(request), request.output.c_str());
    return findings.refuse(rc, SigningStep::CHECK_AFTER_SIGNING, [&] {
        const std::string written = "the package written to " + request.output + " does not verify: ";
        if (request.signer != nullptr && request.publicKey.empty() && !checkedByTrustFile(request))
            return written + "what a signer signs is checked with SigningRequest::publicKey, and none was given";
        return written + report->check.sentence + caKeyRemedy(request, rc);
    });
}

// Stands in for the signer elsewhere: it keeps the digest the steps made
// and gives a placeholder byte, which the unsigned package does not hold.
struct DigestRecorder {
    unsigned char digest[SHA1_LENGTH] = {};
    bool called = false;
    static int sign(void* context, const unsigned char* digest, uint32_t length, unsigned char* sig,
                    uint32_t capacity) {
        auto* self = static_cast<DigestRecorder*>(context);
        if (capacity < 1 || length != SHA1_LENGTH) return -1;
        std::memcpy(self->digest, digest, length);
        self->called = true;
        sig[0] = 0;
        return 1;
    }
};

// The package takes the output's name once every check passed.
int publishSigned(const SigningRequest& request, Publisher& publisher, SignFindings& findings) {
    PublishedOutput* failed = nullptr;
    if (publisher.publishAll(failed)) return RC_OK;
    const char* method = signMethod(request);
    if (failed->refusal() == OutputRefusal::NAMES_AN_INPUT) {
        logError("tessel, %s, output names an input of the call, path : %s\n", method, request.output.c_str());
        return findings.outputNamesAnInput();
    }
    logError("tessel, %s, rename onto the output failed, path : %s\n", method, failed->path().c_str());
    if (failed->path() != request.output)
        return findings.refuse(RC_WRITE_FAILED, SigningStep::WRITE,
                               [&] { return "the DigestInfo could not be given the name " + failed->path(); });
    return findings.publishRefused(RC_WRITE_FAILED);
}

// The SHA-1 DigestInfo of the unsigned package's covered digest, the input
// of a signer that signs exactly what it is given, goes out with the package:
// published after it, and withdrawing it when it cannot be.
int stageDigestInfo(const SigningRequest& request, Publisher& publisher, const DigestRecorder& recorder,
                    SignFindings& findings) {
    const std::string& path = request.digestInfoOut;
    const char* method = signMethod(request);
    PublishedOutput* failed = nullptr;
    PublishedOutput* out = publisher.add(path, failed);
    if (out == nullptr && failed != nullptr && failed->refusal() == OutputRefusal::NAMES_AN_INPUT) {
        logError("tessel, %s, output names an input of the call, path : %s\n", method, path.c_str());
        return findings.refuse(RC_OPEN_FAILED, SigningStep::WRITE, [&] {
            return "the output " + path + " names an input of the call (by name or through a link)";
        });
    }
    unsigned char info[SHA1_DIGEST_INFO_LENGTH];
    std::memcpy(info, SHA1_DIGEST_INFO_PREFIX, sizeof SHA1_DIGEST_INFO_PREFIX);
    std::memcpy(info + sizeof SHA1_DIGEST_INFO_PREFIX, recorder.digest, SHA1_LENGTH);
    if (out != nullptr && out->write(info, sizeof info)) return RC_OK;
    const int rc = out == nullptr ? RC_OPEN_FAILED : RC_WRITE_FAILED;
    logError("tessel, %s, DigestInfo not written, path : %s\n", method, path.c_str());
    return findings.refuse(rc, SigningStep::WRITE, [&] {
        return path + (rc == RC_OPEN_FAILED ? " cannot be created or opened for writing" : " could not be written whole");
    });
}

// With `unsignedDigest`, the unsigned package, and its DigestInfo when asked.
int signAndCheck(const SigningRequest& request, SigningReport* report, const DigestRecorder* unsignedDigest = nullptr) {
    const bool withoutSignature = unsignedDigest != nullptr;
    // Every file the call opens, the check's trust among them, is an input
    // no output may land on.
    const OpenedInputs inputs;
    Publisher publisher;
    SignFindings findings(report, request);
    WrittenPackageCheck check;
    if (request.verifyAfterSigning) check = checkTrust(request, report != nullptr);
    const bool noted = report != nullptr || request.verifyAfterSigning;
    SignRequest steps{request.image,  withCertificate(request) ? &request.certificate : nullptr,
                      request.key,    request.type,
                      request.output, request.signer,
                      noted ? &findings : nullptr,
                      withoutSignature};
    steps.progress = &request.progress;
    steps.publisher = &publisher;
    int rc = signOn(request.engine, steps);
    if (rc != RC_OK) return findings.decided() ? rc : findings.undecided(rc);
    if (request.verifyAfterSigning) {
        if (request.publicKey.empty() && !checkedByTrustFile(request)) takePublicHalf(check, findings.keyFile());
        const PublishedOutput* written = publisher.find(request.output);
        if ((rc = checkWritten(request, check, findings, report, written != nullptr ? written->descriptor() : -1)) !=
            RC_OK)
            return rc;
    }
    if (withoutSignature && !request.digestInfoOut.empty() &&
        (rc = stageDigestInfo(request, publisher, *unsignedDigest, findings)) != RC_OK)
        return rc;
    if ((rc = publishSigned(request, publisher, findings)) != RC_OK) return rc;
    findings.written();
    return RC_OK;
}

int makeUnsigned(const SigningRequest& request, std::vector<unsigned char>& sha1Digest, SigningReport* report) {
    DigestRecorder recorder;
    const Signer signer{&DigestRecorder::sign, &recorder};
    SigningRequest steps = request;
    steps.key.clear();
    steps.signer = &signer;
    steps.verifyAfterSigning = false;
    const int rc = signAndCheck(steps, report, &recorder);
    if (rc == RC_OK && recorder.called) sha1Digest.assign(recorder.digest, recorder.digest + SHA1_LENGTH);
    return rc;
}

}  // namespace
}  // namespace tessel

int makeUnsignedPackage(const SigningRequest& request, std::vector<unsigned char>& sha1Digest, SigningReport* report) {
    using namespace tessel;
    const char* where = signMethod(request);
    return guardedWithReport(where, report, SigningStep::LIBRARY,
                             [&] { return makeUnsigned(request, sha1Digest, report); });
}

int signPackage(const SigningRequest& request, SigningReport* report) {
    using namespace tessel;
    const char* where = signMethod(request);
    return guardedWithReport(where, report, SigningStep::LIBRARY, [&] { return signAndCheck(request, report); });
}
