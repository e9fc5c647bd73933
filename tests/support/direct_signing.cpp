/*
 * Turns the arguments of a signing test into one SigningRequest and runs it on the direct engine.
 * signDirectly fixes the engine kind, hands what signingRequest builds to signPackage and returns
 * its result code unchanged.
 */
#include "support/direct_signing.h"

namespace testing_support {

SigningRequest signingRequest(EngineKind engine, Layout l, const std::string& image, const std::string& output,
                              const std::string& key, const std::string& cert, SignType type, const Signer* signer) {
    SigningRequest r;
    r.image = image;
    r.layout = l == Layout::Plain ? PackageLayout::PLAIN : PackageLayout::CERTIFICATE;
    // A plain request leaves `certificate` at its default, so a path passed with Layout::Plain is
    // ignored.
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

}  // namespace testing_support
