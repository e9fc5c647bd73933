#include "support/direct_signing.h"

#include <dirent.h>

#include "support/files.h"

namespace testing_support {

SigningRequest signingRequest(EngineKind engine, Layout l, const std::string& image, const std::string& output,
                              const std::string& key, const std::string& cert, SignType type, const Signer* signer) {
    SigningRequest r;
    r.image = image;
    r.layout = l == Layout::Plain ? PackageLayout::PLAIN : PackageLayout::CERTIFICATE;
    if (l == Layout::Cert) r.certificate = cert;
    r.key = signer != nullptr ? std::string() : key;
    r.signer = signer;
    r.output = output;
    r.type = type;
    r.engine = engine;
    return r;
}

int signDirectly(Layout l, const std::string& image, const std::string& output, const std::string& key,
                 const std::string& cert, SignType type, const Signer* signer) {
    return signPackage(signingRequest(EngineKind::DIRECT, l, image, output, key, cert, type, signer), nullptr);
}


bool directVerifyBuilt() {
    ScratchDir dir;
    writeFile(dir.file("image"), randomBytes(100, 3));
    DigitalSign engine;
    if (engine.sign(dir.file("image"), dir.file("package"), fixture("rsa2048.key"), SIGN_TYPE_1) != RC_OK) return false;
    VerificationRequest r;
    r.package = dir.file("package");
    r.layout = PackageLayout::PLAIN;
    r.trust = fixture("rsa2048.pub");
    r.engine = EngineKind::DIRECT;
    return verifyPackage(r, nullptr) == RC_OK;
}

}  // namespace testing_support
