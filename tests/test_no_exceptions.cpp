// No exception leaves the library.  This binary replaces the global operator
// new (every form) with one that, once armed, fails the k-th allocation; for
// every public entry point the call is made with k = 1, 2, ... until a run
// meets no fault.  Each run must return, without an exception, either what
// the call returns unharmed or its documented failure: for an operation
// RC_NO_MEMORY with its out-of-memory line (getSignType: SIGN_TYPE_INVALID),
// for a primitive its failure value.  The inputs are built
// before the counter is armed, and the counter is armed around the call
// alone (Arm::around); the log record's own allocations are left alone.
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/streaming.h"
#include "support/openssl_oracle.h"
#include "tessel.h"
#include "tessel_c.h"

using namespace testing_support;

// ------------------------------------------------------ the failing operator new

namespace {

// One thread runs while the counter is armed.
bool armed = false;
long left = 0;
bool hit = false;

bool faultNow() {
    if (!armed || storingLogLine()) return false;
    if (--left > 0) return false;
    armed = false;  // one fault per run
    hit = true;
    return true;
}

void* obtain(std::size_t n, std::size_t align) {
    if (n == 0) n = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
    void* p = nullptr;
    return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* allocate(std::size_t n, std::size_t align) {
    if (faultNow()) throw std::bad_alloc();
    void* p = obtain(n, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocateOrNull(std::size_t n, std::size_t align) noexcept {
    return faultNow() ? nullptr : obtain(n, align);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Fails the k-th allocation made inside around(call) (none for k = 0): an
// entry point hands it the library call alone, with its inputs built before
// and its result examined after, unarmed.  The counter is disarmed however
// the call ends, an exception included.
class Arm {
public:
    explicit Arm(long k) : k_(k) {}
    template <class Call>
    auto around(Call&& call) -> decltype(call()) {
        Armed scope(k_);
        return call();
    }

private:
    struct Armed {
        explicit Armed(long k) {
            hit = false;
            left = k;
            armed = k > 0;
        }
        ~Armed() { armed = false; }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
    };
    long k_;
};

// Valgrind puts its own operator new in place of the C++ library's, and
// leaves this binary's: blocks from one would be released by the other.
// AddressSanitizer leaves the replacement alone.
bool underValgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

// ------------------------------------------------------------ the entry points

enum class Kind {
    Operation,  // an RC_* code: RC_NO_MEMORY with its out-of-memory line
    Primitive,  // the primitive's own failure value, lines not examined
};

struct Entry {
    const char* name;
    Kind kind;
    std::function<int(Arm&)> call;
    int normal;   // the unharmed result
    int failure;  // an operation's failure code, or a primitive's failure value
    // Operations: the callers whose out-of-memory line may end the log.
    std::set<std::string> reporters = {};
};

struct Scene {
    ScratchDir dir;
    std::string image = dir.file("image"), plainPkg = dir.file("plain.pkg"), certPkg = dir.file("cert.pkg"),
                out = dir.file("out"), imageOut = dir.file("image.out"), certOut = dir.file("cert.out"),
                scratch = dir.file("scratch-of-a-buffer-with-a-long-name");
    std::string rsaKey = fixture("rsa2048.key"), rsaPub = fixture("rsa2048.pub"), devKey = fixture("dev.key"),
                devCert = fixture("dev.pem"), ca = fixture("ca.pem");
    std::vector<std::string> trusted{fixture("ca.pem")};
    OpensslSigner devSigner{fixture("dev.key")};
    Bytes data = randomBytes(5000, 23);
    unsigned char sig[SIGNATURE_MAX] = {};
    int sigLen = 0;

    Scene() {
        writeFile(image, data);
        DigitalSign engine;
        if (engine.sign(image, plainPkg, rsaKey, SIGN_TYPE_1) != RC_OK ||
            engine.sign(image, certPkg, devKey, devCert, SIGN_TYPE_DEV) != RC_OK)
            throw std::runtime_error("cannot sign the inputs");
        sigLen = engine.signImg(data.data(), static_cast<int>(data.size()), sig, devKey.c_str());
        if (sigLen <= 0 || !devSigner.loaded()) throw std::runtime_error("cannot sign the data");
        makeDetachedInputs(engine);
    }

    // An unsigned package and the signature made elsewhere over its covered range.
    std::string unsignedPkg = dir.file("unsigned.pkg"), detachedSig = dir.file("detached.sig");
    void makeDetachedInputs(DigitalSign& engine) {
        std::vector<unsigned char> digest;
        if (makeUnsignedPackage(unsignedRequest(), digest, nullptr) != RC_OK)
            throw std::runtime_error("cannot make the unsigned package");
        Bytes covered = readFile(unsignedPkg);
        covered = Bytes(covered.begin() + 8, covered.end() - 4);
        unsigned char detached[SIGNATURE_MAX] = {};
        const int n = engine.signImg(covered.data(), static_cast<int>(covered.size()), detached, devKey.c_str());
        if (n <= 0) throw std::runtime_error("cannot sign the unsigned package");
        writeFile(detachedSig, Bytes(detached, detached + n));
    }
    SigningRequest unsignedRequest(EngineKind engine = EngineKind::MEMORY) const {
        SigningRequest r;
        r.image = image;
        r.layout = PackageLayout::CERTIFICATE;
        r.certificate = devCert;
        r.output = unsignedPkg;
        r.type = SIGN_TYPE_DEV;
        r.engine = engine;
        return r;
    }

    // A scratch store holding the data at offset 0, made unarmed.
    std::unique_ptr<Buffer> filledBuffer() const {
        ::unlink(scratch.c_str());
        auto b = std::make_unique<Buffer>(scratch, STREAM_CHUNK_SIZE);
        if (b->wirteStreamToBuf(data.data(), 0, static_cast<uint32_t>(data.size())) != RC_OK)
            throw std::runtime_error("cannot fill the scratch store");
        return b;
    }
};

// The C report, asked for: a call that succeeds hands over a report, and any
// report handed over repeats the result; the report is released unarmed.
Entry cReport(Scene& s, int engine, const char* engineName) {
    return {engine == TESSEL_ENGINE_STREAM   ? "tessel_verify with a report, streaming"
            : engine == TESSEL_ENGINE_DIRECT ? "tessel_verify with a report, direct"
                                             : "tessel_verify with a report",
            Kind::Operation,
            [&s, engine](Arm& a) {
                const tessel_verification_request request{s.certPkg.c_str(), TESSEL_LAYOUT_CERTIFICATE, s.ca.c_str(),
                                                          s.imageOut.c_str(), s.certOut.c_str(), nullptr, engine,
                                                          nullptr, nullptr};
                tessel_verification_report* report = nullptr;
                const int rc = a.around([&] { return tessel_verify(&request, &report); });
                const bool consistent = report == nullptr ? rc != RC_OK : report->result == rc;
                tessel_verification_report_free(report);
                return consistent ? rc : -1;
            },
            RC_OK, RC_NO_MEMORY, {"tessel_verify", engineName}};
}

// The direct engine through the request: besides the result, nothing it
// staged is left, and a refusal leaves nothing at the outputs.
Entry direct(Scene& s, PackageLayout layout) {
    const bool cert = layout == PackageLayout::CERTIFICATE;
    return {cert ? "verifyPackage, direct, certificate layout" : "verifyPackage, direct, plain layout",
            Kind::Operation,
            [&s, layout, cert](Arm& a) {
                VerificationRequest r;
                r.package = cert ? s.certPkg : s.plainPkg;
                r.layout = layout;
                r.trust = cert ? s.ca : s.rsaPub;
                r.imageOut = s.imageOut;
                if (cert) r.certOut = s.certOut;
                r.engine = EngineKind::DIRECT;
                VerificationReport report;
                const int rc = a.around([&] { return verifyPackage(r, &report); });
                const bool staged = !stagedBeside(s.imageOut).empty() || !stagedBeside(s.certOut).empty();
                const bool written = exists(s.imageOut) || exists(s.certOut);
                return report.result == rc && !staged && (rc == RC_OK || !written) ? rc : -1;
            },
            RC_OK, RC_NO_MEMORY, {"DirectEngine::verify"}};
}

// An unsigned package made on `engine`; no staged file is left beside it.
Entry unsignedPackage(Scene& s, const char* name, EngineKind engine, const char* reporter) {
    return {name, Kind::Operation,
            [&s, engine](Arm& a) {
                SigningRequest r = s.unsignedRequest(engine);
                r.output = s.out;
                std::vector<unsigned char> digest;
                SigningReport report;
                const int rc = a.around([&] { return makeUnsignedPackage(r, digest, &report); });
                return stagedBeside(s.out).empty() ? rc : -1;
            },
            RC_OK, RC_NO_MEMORY, {reporter}};
}

// A direct signing with a report: whatever fails, no staged file is left
// beside the output, and a report handed over repeats the result.
Entry directSigning(Scene& s, const char* name, Layout layout, bool bySigner) {
    return {name, Kind::Operation,
            [&s, layout, bySigner](Arm& a) {
                const Signer signer = s.devSigner.signer();
                const SigningRequest r = signingRequest(EngineKind::DIRECT, layout, s.image, s.out,
                                                        layout == Layout::Cert ? s.devKey : s.rsaKey, s.devCert,
                                                        SIGN_TYPE_DEV, bySigner ? &signer : nullptr);
                SigningReport report;
                const int rc = a.around([&] { return signPackage(r, &report); });
                return stagedBeside(s.out).empty() && report.result == rc ? rc : -1;
            },
            RC_OK, RC_NO_MEMORY, {DIRECT_SIGN}};
}

std::vector<Entry> entries(Scene& s) {
    const int len = static_cast<int>(s.data.size());
    const std::set<std::string> sign{"DigitalSign::sign"}, verify{"DigitalSign::verify"},
        signStream{"DigitalSign::signFromBuffer"}, verifyStream{"DigitalSign::verifyFromBuffer"};
    return {
        {"signPackage", Kind::Operation,
         [&](Arm& a) {
             return a.around([&] { return signPackage(s.image, s.devCert, s.devKey, SIGN_TYPE_DEV, s.out); });
         },
         RC_OK, RC_NO_MEMORY, {"signPackage", "DigitalSign::sign"}},
        {"verifyPackage", Kind::Operation,
         [&](Arm& a) {
             return a.around([&] { return verifyPackage(s.certPkg, s.imageOut, s.certOut, s.ca); });
         },
         RC_OK, RC_NO_MEMORY, {"verifyPackage", "DigitalSign::verify"}},
        {"getSignType", Kind::Operation,
         [&](Arm& a) {
             return a.around([&] { return getSignType(s.certPkg); });
         },
         SIGN_TYPE_DEV, SIGN_TYPE_INVALID, {"getSignType", "DigitalSign::getSignType"}},
        {"signUsbDeploy", Kind::Operation,
         [&](Arm& a) {
             return a.around([&] { return signUsbDeploy(s.image, s.rsaKey, SIGN_TYPE_1, s.out); });
         },
         RC_OK, RC_NO_MEMORY, {"signUsbDeploy", "DigitalSign::signFromBuffer"}},
        {"verifyUsbDeploy", Kind::Operation,
         [&](Arm& a) {
             return a.around([&] { return verifyUsbDeploy(s.plainPkg, s.imageOut, s.rsaPub); });
         },
         RC_OK, RC_NO_MEMORY, {"verifyUsbDeploy", "DigitalSign::verifyFromBuffer"}},
        // No result: the output file tells, and a failure must end with its
        // out-of-memory line.
        {"signUsbDeployC", Kind::Operation,
         [&](Arm& a) {
             a.around([&] { signUsbDeployC(s.image.c_str(), s.rsaKey.c_str(), SIGN_TYPE_1, s.out.c_str()); });
             return exists(s.out) ? RC_OK : RC_NO_MEMORY;
         },
         RC_OK, RC_NO_MEMORY, {"signUsbDeployC", "signUsbDeploy", "DigitalSign::signFromBuffer"}},
        unsignedPackage(s, "makeUnsignedPackage, streaming", EngineKind::STREAM, "DigitalSign::signFromBuffer"),
        {"attachSignature", Kind::Operation,
         [&](Arm& a) {
             AttachRequest r;
             r.unsignedPackage = s.unsignedPkg;
             r.signature = s.detachedSig;
             r.trust = s.devCert;
             r.trustIsCertificate = true;
             r.output = s.out;
             VerificationReport report;
             const int rc = a.around([&] { return attachSignature(r, &report); });
             return report.result == rc ? rc : -1;
         },
         RC_OK, RC_NO_MEMORY, {"attachSignature"}},
        directSigning(s, "signPackage, direct, certificate layout", Layout::Cert, false),
        directSigning(s, "signPackage, direct, plain layout", Layout::Plain, false),
        directSigning(s, "signPackage, direct, through a signer", Layout::Cert, true),
        unsignedPackage(s, "makeUnsignedPackage, direct", EngineKind::DIRECT, DIRECT_SIGN),
        cReport(s, TESSEL_ENGINE_MEMORY, "DigitalSign::verify"),
        cReport(s, TESSEL_ENGINE_STREAM, "DigitalSign::verifyFromBuffer"),
        cReport(s, TESSEL_ENGINE_DIRECT, "DirectEngine::verify"),
        direct(s, PackageLayout::PLAIN),
        direct(s, PackageLayout::CERTIFICATE),
        {"DigitalSign::sign, certificate layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.sign(s.image, s.out, s.devKey, s.devCert, SIGN_TYPE_DEV); });
         },
         RC_OK, RC_NO_MEMORY, sign},
        {"DigitalSign::sign, plain layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.sign(s.image, s.out, s.rsaKey, SIGN_TYPE_1); });
         },
         RC_OK, RC_NO_MEMORY, sign},
        {"DigitalSign::sign through a signer, certificate layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             const Signer signer = s.devSigner.signer();
             return a.around([&] { return e.sign(s.image, s.out, signer, s.devCert, SIGN_TYPE_DEV); });
         },
         RC_OK, RC_NO_MEMORY, sign},
        {"DigitalSign::sign through a signer, plain layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             const Signer signer = s.devSigner.signer();
             return a.around([&] { return e.sign(s.image, s.out, signer, SIGN_TYPE_1); });
         },
         RC_OK, RC_NO_MEMORY, sign},
        {"DigitalSign::verify, plain layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.verify(s.plainPkg, s.rsaPub, s.imageOut); });
         },
         RC_OK, RC_NO_MEMORY, verify},
        {"DigitalSign::verify, certificate layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.verify(s.certPkg, s.ca, s.imageOut, s.certOut); });
         },
         RC_OK, RC_NO_MEMORY, verify},
        // A policy in force takes the path that builds stacks and reads the
        // anchors itself.
        {"DigitalSign::verifyWithPolicy, certificate layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             VerifyPolicy policy;
             policy.minRsaBits = 1024;
             policy.codeSigning = true;
             return a.around([&] { return e.verifyWithPolicy(s.certPkg, s.ca, s.imageOut, s.certOut, policy); });
         },
         RC_OK, RC_NO_MEMORY, verify},
        {"DigitalSign::verifyFromBufferWithPolicy, plain layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             VerifyPolicy policy;
             policy.minRsaBits = 1024;
             return a.around([&] { return e.verifyFromBufferWithPolicy(s.plainPkg, s.rsaPub, s.imageOut, policy); });
         },
         RC_OK, RC_NO_MEMORY, verifyStream},
        {"DigitalSign::signFromBuffer, plain layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.signFromBuffer(s.image, s.out, s.rsaKey, SIGN_TYPE_1); });
         },
         RC_OK, RC_NO_MEMORY, signStream},
        {"DigitalSign::signFromBuffer, certificate layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.signFromBuffer(s.image, s.out, s.devKey, s.devCert, SIGN_TYPE_DEV); });
         },
         RC_OK, RC_NO_MEMORY, signStream},
        {"DigitalSign::signFromBuffer through a signer, plain layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             const Signer signer = s.devSigner.signer();
             return a.around([&] { return e.signFromBuffer(s.image, s.out, signer, SIGN_TYPE_1); });
         },
         RC_OK, RC_NO_MEMORY, signStream},
        {"DigitalSign::signFromBuffer through a signer, certificate layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             const Signer signer = s.devSigner.signer();
             return a.around([&] { return e.signFromBuffer(s.image, s.out, signer, s.devCert, SIGN_TYPE_DEV); });
         },
         RC_OK, RC_NO_MEMORY, signStream},
        {"DigitalSign::verifyFromBuffer, plain layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.verifyFromBuffer(s.plainPkg, s.rsaPub, s.imageOut); });
         },
         RC_OK, RC_NO_MEMORY, verifyStream},
        {"DigitalSign::verifyFromBuffer, certificate layout", Kind::Operation,
         [&](Arm& a) {
             DigitalSign e;
             return a.around([&] { return e.verifyFromBuffer(s.certPkg, s.ca, s.imageOut, s.certOut); });
         },
         RC_OK, RC_NO_MEMORY, verifyStream},
        // An empty name names no file: the store made from it is unavailable.
        {"DigitalSign::getBufferTmpFilePath", Kind::Primitive,
         [&](Arm& a) {
             DigitalSign e;
             const std::string want = tmpNameFor(s.scratch);
             std::string name = a.around([&] { return e.getBufferTmpFilePath(s.scratch); });
             return name == want ? 1 : name.empty() ? 0 : -1;
         },
         1, 0},
        // A store that could not keep its name is unavailable, and leaves
        // nothing behind either way.
        {"Buffer construction", Kind::Primitive,
         [&](Arm& a) {
             ::unlink(s.scratch.c_str());
             std::optional<Buffer> b;
             a.around([&] { b.emplace(s.scratch, STREAM_CHUNK_SIZE); });
             if (exists(s.scratch)) return -1;
             return b->isAvailable() ? 1 : 0;
         },
         1, 0},
        {"Buffer::signImg", Kind::Primitive,
         [&, len](Arm& a) {
             auto b = s.filledBuffer();
             unsigned char sig[SIGNATURE_MAX] = {};
             int n = a.around([&] { return b->signImg(0, len, sig, s.devKey.c_str()); });
             if (n < 0) return n;
             return n == s.sigLen && std::memcmp(sig, s.sig, static_cast<size_t>(n)) == 0 ? 1 : -2;
         },
         1, -1},
        {"Buffer::verifyImg", Kind::Primitive,
         [&, len](Arm& a) {
             auto b = s.filledBuffer();
             const std::string pub = fixture("dev.pub");
             return a.around([&] { return b->verifyImg(0, len, s.sig, s.sigLen, pub.c_str()); });
         },
         0, -1},
        {"Buffer::verifyImgFromCert", Kind::Primitive,
         [&, len](Arm& a) {
             auto b = s.filledBuffer();
             return a.around([&] { return b->verifyImgFromCert(0, len, s.sig, s.sigLen, s.devCert.c_str()); });
         },
         1, 0},
        // init has no result: whether the trusted list was kept shows in a
        // verification made unarmed afterwards.
        {"VerifyDCChain::init", Kind::Primitive,
         [&](Arm& a) {
             VerifyDCChain chain;
             a.around([&] { chain.init(s.trusted); });
             return chain.verify(s.devCert) ? 1 : 0;
         },
         1, 0},
        {"VerifyDCChain::verify", Kind::Primitive,
         [&](Arm& a) {
             VerifyDCChain chain;
             chain.init(s.trusted);
             bool ok = a.around([&] { return chain.verify(s.devCert); });
             return ok ? 1 : 0;
         },
         1, 0},
        {"VerifyDCChain::verifyCertificate", Kind::Primitive,
         [&](Arm& a) {
             VerifyDCChain chain;
             chain.init(s.trusted);
             X509* cert = chain.loadCertfile(s.devCert);
             const bool ok = a.around([&] { return chain.verifyCertificate(cert); });
             X509_free(cert);
             return ok ? 1 : 0;
         },
         1, 0},
        {"describeKeyFileBytes", Kind::Operation,
         [&](Arm& a) {
             const Bytes bytes = readFile(s.devCert);
             KeyFileDescription d;
             const int rc = a.around([&] { return describeKeyFileBytes(bytes.data(), bytes.size(), d); });
             return rc == RC_OK && d.kind != KeyFileKind::CERTIFICATE ? -1 : rc;
         },
         RC_OK, RC_NO_MEMORY, {"describeKeyFileBytes"}},
        {"certificateFactsOf", Kind::Operation,
         [&](Arm& a) {
             VerifyDCChain loader;
             X509* cert = loader.loadCertfile(s.devCert);
             CertificateFacts facts;
             const int rc = a.around([&] { return certificateFactsOf(cert, facts); });
             X509_free(cert);
             return rc;
         },
         RC_OK, RC_NO_MEMORY, {"certificateFactsOf"}},
        // A hostile name in every line: the escaping allocates as the line
        // leaves, and a failure there still lets a line out.
        {"verifyPackage, a hostile package name, through the log hook", Kind::Operation,
         [&](Arm& a) {
             VerificationRequest request;
             request.package = s.dir.file("missing\n\x1b[2J.pkg");
             request.trust = s.rsaPub;
             request.engine = EngineKind::DIRECT;
             setLogHook([](void*, const char*) {}, nullptr, true);
             const int rc = a.around([&] { return verifyPackage(request, nullptr); });
             setLogHook(nullptr, nullptr, false);
             return rc == RC_OPEN_FAILED ? RC_OK : rc;
         },
         RC_OK, RC_NO_MEMORY, {"DirectEngine::verify"}},
        {"VerifyDCChain::loadCertfile", Kind::Primitive,
         [&](Arm& a) {
             VerifyDCChain chain;
             X509* cert = a.around([&] { return chain.loadCertfile(s.devCert); });
             const int found = cert != nullptr;
             X509_free(cert);
             return found;
         },
         1, 0},
    };
}

// Runs one entry point with k = 0 (unharmed), 1, 2, ... until a run meets no
// fault.  The report lists what went wrong, then "runs N".
Report exercise(Scene& s, const Entry& e) {
    Report problems;
    std::vector<std::string> normalLines;
    for (long k = 0; k < 100000; ++k) {
        for (const std::string& p : {s.out, s.imageOut, s.certOut}) ::unlink(p.c_str());
        Arm arm{k};
        LogCapture log;
        int result = 0;
        try {
            result = e.call(arm);
        } catch (const std::exception& x) {
            problems.push_back("k=" + std::to_string(k) + ": an exception left the call: " + x.what());
            continue;
        } catch (...) {
            problems.push_back("k=" + std::to_string(k) + ": an exception left the call");
            continue;
        }
        const std::vector<std::string> lines = log.lines();
        const std::string at = "k=" + std::to_string(k) + ": result " + std::to_string(result);
        if (k == 0) {
            if (result != e.normal) problems.push_back(at + " unharmed, expected " + std::to_string(e.normal));
            normalLines = lines;
            continue;
        }
        if (!hit) {
            problems.push_back("runs " + std::to_string(k));
            return problems;
        }
        if (result == e.normal) {
            if (e.kind == Kind::Operation && lines != normalLines)
                problems.push_back(at + ": the normal result with other lines");
            continue;
        }
        if (e.kind == Kind::Primitive) {
            if (result != e.failure) problems.push_back(at + ", neither normal nor the failure value");
            continue;
        }
        const std::string last = lines.empty() ? std::string("no lines") : "last line " + lines.back();
        if (result != e.failure) {
            problems.push_back(at + ", neither normal nor " + std::to_string(e.failure) + ", " + last);
            continue;
        }
        bool reported = false;
        for (const std::string& r : e.reporters)
            reported |= !lines.empty() && lines.back() == "tessel, " + r + ", out of memory.\n";
        if (e.failure == RC_NO_MEMORY && !reported) problems.push_back(at + " without its out-of-memory line, " + last);
    }
    problems.push_back("runs never ended");
    return problems;
}

}  // namespace

// The replacement is in force: an armed allocation fails in this binary.
TEST(NoExceptions, TheFailingAllocatorFailsWhereArmed) {
    if (underValgrind()) GTEST_SKIP() << "valgrind replaces operator new inside the C++ library as well";
    void* first = nullptr;
    bool threw = false;
    Arm{2}.around([&] {
        // Called by name: a compiler may leave out the allocation of a
        // new-expression whose result is never needed, but not these calls.
        first = ::operator new(sizeof(int));
        try {
            void* second = ::operator new(sizeof(int));
            ::operator delete(second);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    });
    ::operator delete(first);
    EXPECT_TRUE(threw);
    EXPECT_TRUE(hit);
}

// Every entry point in a child of its own, so that an exception through a
// noexcept frame (which ends the process) fails its row alone.
TEST(NoExceptions, EveryAllocationFailureAlongEveryEntryPointIsHandled) {
    if (underValgrind()) GTEST_SKIP() << "valgrind replaces operator new inside the C++ library as well";
    Scene s;
    for (const Entry& e : entries(s)) {
        SCOPED_TRACE(e.name);
        Report r = runInChild([&] { return exercise(s, e); });
        ASSERT_FALSE(r.empty());
        const std::string last = r.back();
        r.pop_back();
        EXPECT_EQ(0u, last.rfind("runs ", 0)) << last;
        EXPECT_EQ(Report{}, r);
        // A path through the library's own code allocates: the faults reach it.
        if (std::string(e.name) == "DigitalSign::getBufferTmpFilePath") {
            EXPECT_NE("runs 1", last);
        }
    }
}
