/*
 * Maps a test's choice of engine and layout onto the library's calls, so that one test body can
 * run over the combinations. Memory and Stream go through DigitalSign's methods, while Direct is
 * reached by filling a request for signPackage or verifyPackage; the result code comes back
 * unchanged. The name functions give the matching text, and the last two helpers derive the direct
 * engine's log lines and find leftover staging files.
 */
#include "support/engines.h"

#include "support/files.h"
#include "support/log_capture.h"

namespace testing_support {

const char* name(Engine e) {
    switch (e) {
        case Engine::Memory: return "in-memory";
        case Engine::Stream: return "streaming";
        case Engine::Direct: return "direct";
    }
    return "?";
}

EngineKind kindOf(Engine e) {
    switch (e) {
        case Engine::Stream: return EngineKind::STREAM;
        case Engine::Direct: return EngineKind::DIRECT;
        // Memory lands here, and so would a new Engine enumerator until it gets a case of its own.
        default: return EngineKind::MEMORY;
    }
}

const char* name(Layout l) { return l == Layout::Plain ? "plain layout" : "certificate layout"; }

std::string name(Engine e, Layout l) { return std::string(name(e)) + ", " + name(l); }

const char* signMethod(Engine e) { return e == Engine::Memory ? "DigitalSign::sign" : "DigitalSign::signFromBuffer"; }

const char* verifyMethod(Engine e) {
    if (e == Engine::Direct) return "DirectEngine::verify";
    return e == Engine::Memory ? "DigitalSign::verify" : "DigitalSign::verifyFromBuffer";
}

const char* primitiveClass(Engine e) {
    if (e == Engine::Direct) return "DirectEngine";
    return e == Engine::Memory ? "DigitalSign" : "Buffer";
}

SigningRequest signingRequest(EngineKind engine, Layout l, const std::string& image, const std::string& output,
                              const std::string& key, const std::string& cert, SignType type, const Signer* signer) {
    SigningRequest r;
    r.image = image;
    r.layout = l == Layout::Plain ? PackageLayout::PLAIN : PackageLayout::CERTIFICATE;
    if (l == Layout::Cert) r.certificate = cert;
    // With a signer the key path is dropped, so the request carries one source of the key and not
    // two.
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

int signWith(Engine e, Layout l, const std::string& image, const std::string& output, const std::string& key,
             const std::string& cert, SignType type) {
    // Direct leaves here, so below this line whatever is not Memory is Stream. The extra `cert`
    // argument selects the certificate overload; with Layout::Plain it is unused.
    if (e == Engine::Direct) return signDirectly(l, image, output, key, cert, type);
    DigitalSign engine;
    if (e == Engine::Memory)
        return l == Layout::Plain ? engine.sign(image, output, key, type) : engine.sign(image, output, key, cert, type);
    return l == Layout::Plain ? engine.signFromBuffer(image, output, key, type)
                              : engine.signFromBuffer(image, output, key, cert, type);
}

namespace {

VerificationRequest directRequest(Layout l, const std::string& package, const std::string& trust,
                                  const std::string& imageOut, const std::string& certOut) {
    VerificationRequest request;
    request.package = package;
    request.layout = l == Layout::Plain ? PackageLayout::PLAIN : PackageLayout::CERTIFICATE;
    request.trust = trust;
    request.imageOut = imageOut;
    // Under the plain layout `certOut` is ignored, which matches the DigitalSign overloads that do
    // not take it.
    if (l == Layout::Cert) request.certOut = certOut;
    request.engine = EngineKind::DIRECT;
    return request;
}

}  // namespace

int verifyWith(Engine e, Layout l, const std::string& package, const std::string& trust,
               const std::string& imageOut, const std::string& certOut) {
    DigitalSign engine;
    if (e == Engine::Direct) return verifyPackage(directRequest(l, package, trust, imageOut, certOut), nullptr);
    if (e == Engine::Memory)
        return l == Layout::Plain ? engine.verify(package, trust, imageOut)
                                  : engine.verify(package, trust, imageOut, certOut);
    return l == Layout::Plain ? engine.verifyFromBuffer(package, trust, imageOut)
                              : engine.verifyFromBuffer(package, trust, imageOut, certOut);
}

int verifyWithPolicy(Engine e, Layout l, const std::string& package, const std::string& trust,
                     const std::string& imageOut, const std::string& certOut, const VerifyPolicy& policy) {
    DigitalSign engine;
    if (e == Engine::Direct) {
        VerificationRequest request = directRequest(l, package, trust, imageOut, certOut);
        // The direct engine takes the policy as a field of the request, where DigitalSign takes it
        // as the last argument. verifyWith leaves this field at its default.
        request.policy = policy;
        return verifyPackage(request, nullptr);
    }
    if (e == Engine::Memory)
        return l == Layout::Plain ? engine.verifyWithPolicy(package, trust, imageOut, policy)
                                  : engine.verifyWithPolicy(package, trust, imageOut, certOut, policy);
    return l == Layout::Plain ? engine.verifyFromBufferWithPolicy(package, trust, imageOut, policy)
                              : engine.verifyFromBufferWithPolicy(package, trust, imageOut, certOut, policy);
}

}  // namespace testing_support

namespace testing_support {

// The filter reads the original lines, before the class name is replaced: after that,
// "DigitalSign::writeBufToFile" could no longer be found. The lines that stay keep their order.
std::vector<std::string> directLines(const std::vector<std::string>& memoryLines) {
    std::vector<std::string> lines;
    for (const std::string& line : memoryLines)
        if (line.find("DigitalSign::writeBufToFile") == std::string::npos) lines.push_back(line);
    return substituted(lines, {{"DigitalSign::", "DirectEngine::"}});
}

// For "/data/a.pkg" this looks in "/data" for names that start with ".a.pkg" and contain
// ".tessel-", such as ".a.pkg.tessel-x1". The names come back without their directory, and an
// empty result means nothing was left.
std::vector<std::string> stagedBeside(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // A slash at index 0 needs its own case: for "/a.pkg", substr(0, 0) would give an empty
    // directory name.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // An output with a long name lends only the start of it.
    const std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, 255 - 21);
    std::vector<std::string> left;
    // The prefix is the dot and at most 234 characters, so a 250-character name is matched by its
    // first 234.
    for (const std::string& name : entriesOf(dir))
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find(".tessel-") != std::string::npos)
            left.push_back(name);
    return left;
}

}  // namespace testing_support
