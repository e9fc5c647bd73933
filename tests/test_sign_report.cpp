// The signing report: for a table of outcomes, in both engines, the request
// gives the engine's DigitalSign method's code, lines and bytes, names the step that
// decided and the cause's specifics, and reports facts that independent
// oracles agree with: the package builder for places and sizes, openssl for
// fingerprints.  The check after signing refuses, before success is
// reported, a package its signer signed over other bytes or with another key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

// What a shell command prints, first word of its first line.
std::string firstWord(const ScratchDir& dir, const std::string& command) {
    const std::string out = dir.file("shell.out");
    if (run(command + " > " + shellQuote(out) + " 2>/dev/null") != 0) return "failed: " + command;
    const Bytes bytes = readFile(out);
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find_first_of(" \n"));
}

std::string keyFileFingerprint(const ScratchDir& dir, const std::string& key) {
    return firstWord(dir, "openssl pkey -in " + shellQuote(key) + " -pubout -outform DER | sha256sum");
}

std::string certificateFingerprint(const ScratchDir& dir, const std::string& cert) {
    return firstWord(dir, "openssl x509 -in " + shellQuote(cert) + " -outform DER | sha256sum");
}

constexpr EngineKind KINDS[] = {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT};

const char* nameOf(EngineKind k) {
    return k == EngineKind::DIRECT ? "direct" : name(k == EngineKind::STREAM ? Engine::Stream : Engine::Memory);
}
const char* signMethodOf(EngineKind k) {
    return k == EngineKind::DIRECT ? DIRECT_SIGN : signMethod(k == EngineKind::STREAM ? Engine::Stream : Engine::Memory);
}

// A signer that signs with a key of the test support, over the digest it was
// given or over another one.
struct TestSigner {
    OpensslSigner inner;
    bool otherBytes;
    TestSigner(const std::string& key, bool otherBytes) : inner(key), otherBytes(otherBytes) {}

    static int sign(void* context, const unsigned char* digest, uint32_t length, unsigned char* sig,
                    uint32_t capacity) {
        auto* self = static_cast<TestSigner*>(context);
        std::vector<unsigned char> signed_(digest, digest + length);
        if (self->otherBytes) signed_[0] ^= 1;
        Signer next = self->inner.signer();
        return next.sign(next.context, signed_.data(), length, sig, capacity);
    }
    Signer signer() { return Signer{&TestSigner::sign, this}; }
};

int failingSigner(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t) { return 0; }

struct Row {
    std::string name;
    Layout layout;
    std::string image, key, cert, output;
    const Signer* signer;
    SigningStep decidedBy;
    std::vector<std::string> words;  // each must appear in the sentence
};

// The DigitalSign method for the row.
int methodCall(Engine e, const Row& row, SignType type) {
    DigitalSign ds;
    const bool cert = row.layout == Layout::Cert;
    if (row.signer == nullptr) return signWith(e, row.layout, row.image, row.output, row.key, row.cert, type);
    if (e == Engine::Memory)
        return cert ? ds.sign(row.image, row.output, *row.signer, row.cert, type)
                    : ds.sign(row.image, row.output, *row.signer, type);
    return cert ? ds.signFromBuffer(row.image, row.output, *row.signer, row.cert, type)
                : ds.signFromBuffer(row.image, row.output, *row.signer, type);
}

SigningRequest requestFor(EngineKind kind, const Row& row, SignType type) {
    SigningRequest request;
    request.image = row.image;
    request.layout = row.layout == Layout::Cert ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
    request.certificate = row.cert;
    request.key = row.key;
    request.signer = row.signer;
    request.output = row.output;
    request.type = type;
    request.engine = kind;
    return request;
}

TEST(SignReport, EveryOutcomeNamesItsCauseAndKeepsTheMethodsCodeLinesAndBytes) {
    ScratchDir dir;
    const std::string image = dir.file("image"), out = dir.file("out.pkg");
    writeFile(image, randomBytes(5000, 5));
    const std::string keyAndCert = dir.file("cert-with-key.pem");
    Bytes both = readFile(fixture("dev.pem"));
    const Bytes key = readFile(fixture("dev.key"));
    both.insert(both.end(), key.begin(), key.end());
    writeFile(keyAndCert, both);
    const std::string der = dir.file("key.der");
    run("openssl pkey -in " + shellQuote(fixture("rsa2048.key")) + " -outform DER -out " + shellQuote(der));
    const std::string big = dir.file("big");
    makeSparse(big, 1ull << 31);
    const Signer failing{&failingSigner, nullptr};
    const std::string k = fixture("rsa2048.key"), devKey = fixture("dev.key"), dev = fixture("dev.pem");
    using L = Layout;
    using S = SigningStep;
    const std::vector<Row> rows = {
        {"plain", L::Plain, image, k, "", out, nullptr, S::WRITTEN, {"wrote " + out + " (plain layout, type 0"}},
        {"certificate", L::Cert, image, devKey, dev, out, nullptr, S::WRITTEN, {"(certificate layout, type 0"}},
        {"image missing", L::Plain, dir.file("none"), k, "", out, nullptr, S::IMAGE_READ,
         {"the image " + dir.file("none") + " cannot be opened as a regular file"}},
        {"certificate missing", L::Cert, image, devKey, dir.file("none"), out, nullptr, S::IMAGE_READ,
         {"the certificate file " + dir.file("none") + " cannot be opened"}},
        {"beyond the container limit", L::Plain, big, k, "", out, nullptr, S::SIZE_LIMIT,
         {"is 2147483648 bytes, which with the 4 KiB signature overhead reaches the 2 GiB container limit"}},
        {"certificate file holds a key", L::Cert, image, devKey, keyAndCert, out, nullptr, S::CERTIFICATE_FILE,
         {"the certificate file " + keyAndCert + " holds private key material"}},
        {"key file encrypted", L::Plain, image, fixture("rsa2048-encrypted.key"), "", out, nullptr, S::KEY_FILE,
         {fixture("rsa2048-encrypted.key") + " is an encrypted private key"}},
        {"key file EC", L::Plain, image, fixture("ec.key"), "", out, nullptr, S::KEY_FILE,
         {fixture("ec.key") + " holds an EC private key"}},
        {"key file public", L::Plain, image, fixture("rsa2048.pub"), "", out, nullptr, S::KEY_FILE,
         {" is a public key (an RSA key), not a private key"}},
        {"key file a certificate", L::Cert, image, dev, dev, out, nullptr, S::KEY_FILE,
         {dev + " is a certificate, not a private key"}},
        {"key file DER", L::Plain, image, der, "", out, nullptr, S::KEY_FILE, {der + " is DER (binary), not PEM"}},
        {"key file missing", L::Plain, image, dir.file("none"), "", out, nullptr, S::KEY_FILE,
         {"cannot be opened as a regular file"}},
        {"signer fails", L::Cert, image, "", dev, out, &failing, S::SIGNER, {"the signer gave no signature"}},
        {"output not writable", L::Plain, image, k, "", dir.file("no/out.pkg"), nullptr, S::WRITE,
         {dir.file("no/out.pkg")}},
    };
    for (const Row& row : rows) {
        for (Engine engine : ENGINES) {
            SCOPED_TRACE(row.name + ", " + name(engine));
            ::unlink(out.c_str());
            LogCapture log;
            const int methodRc = methodCall(engine, row, SIGN_TYPE_DEV);
            const std::vector<std::string> methodLines = log.lines();
            const Bytes oldBytes = exists(out) ? readFile(out) : Bytes();
            ::unlink(out.c_str());
            log.clear();

            SigningReport report;
            const int rc = signPackage(requestFor(kindOf(engine), row, SIGN_TYPE_DEV), &report);
            EXPECT_EQ(methodRc, rc);
            EXPECT_EQ(methodLines, log.lines());
            EXPECT_EQ(oldBytes, exists(out) ? readFile(out) : Bytes());
            EXPECT_EQ(rc, report.result);
            EXPECT_EQ(row.decidedBy, report.decidedBy) << report.sentence;
            for (const std::string& w : row.words)
                EXPECT_NE(std::string::npos, report.sentence.find(w)) << report.sentence;
            // Without a report, the same call.
            ::unlink(out.c_str());
            log.clear();
            EXPECT_EQ(rc, signPackage(requestFor(kindOf(engine), row, SIGN_TYPE_DEV), nullptr));
            EXPECT_EQ(methodLines, log.lines());
        }
        // The direct engine has no DigitalSign method: the in-memory engine's
        // code, step and bytes are its oracle, and nothing is staged after.
        SCOPED_TRACE(row.name + ", direct");
        ::unlink(out.c_str());
        SigningReport memory, direct;
        const int memoryRc = signPackage(requestFor(EngineKind::MEMORY, row, SIGN_TYPE_DEV), &memory);
        const Bytes memoryBytes = exists(out) ? readFile(out) : Bytes();
        ::unlink(out.c_str());
        EXPECT_EQ(memoryRc, signPackage(requestFor(EngineKind::DIRECT, row, SIGN_TYPE_DEV), &direct));
        EXPECT_EQ(memoryBytes, exists(out) ? readFile(out) : Bytes());
        EXPECT_EQ(memoryRc, direct.result);
        EXPECT_EQ(row.decidedBy, direct.decidedBy) << direct.sentence;
        for (const std::string& w : row.words)
            EXPECT_NE(std::string::npos, direct.sentence.find(w)) << direct.sentence;
        EXPECT_EQ(std::vector<std::string>{}, stagedBeside(row.output));
    }
}

// The facts of a written package against the independent builder and openssl.
TEST(SignReport, FactsAgreeWithTheBuilderAndOpenssl) {
    ScratchDir dir;
    const Bytes image = randomBytes(7000, 11);
    writeFile(dir.file("image"), image);
    for (EngineKind engine : KINDS) {
        for (Layout layout : LAYOUTS) {
            SCOPED_TRACE(std::string(nameOf(engine)) + ", " + name(layout));
            const bool withCert = layout == Layout::Cert;
            const std::string key = withCert ? fixture("dev.key") : fixture("rsa2048.key");
            const Bytes expected = withCert ? certLayoutContainer(2, readFile(fixture("dev.pem")), image, key)
                                            : plainLayoutContainer(2, image, key);
            SigningRequest request;
            request.image = dir.file("image");
            request.layout = withCert ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
            request.certificate = fixture("dev.pem");
            request.key = key;
            request.output = dir.file("out.pkg");
            request.type = SIGN_TYPE_2;
            request.engine = engine;
            SigningReport report;
            ASSERT_EQ(RC_OK, signPackage(request, &report)) << report.sentence;
            ASSERT_EQ(expected, readFile(request.output));

            const uint32_t certBytes = withCert ? uint32_t(4 + readFile(fixture("dev.pem")).size()) : 0;
            const uint32_t imageAt = 16 + certBytes + 4, sigAt = imageAt + uint32_t(image.size()) + 4;
            EXPECT_EQ(request.layout, report.layout);
            EXPECT_EQ(2u, report.signType);
            EXPECT_EQ(withCert, report.certificate.known);
            if (withCert) {
                EXPECT_EQ(20u, report.certificate.offset);
                EXPECT_EQ(certBytes - 4, report.certificate.size);
                EXPECT_EQ(certificateFingerprint(dir, fixture("dev.pem")), report.certificateSha256);
            } else {
                EXPECT_EQ("", report.certificateSha256);
            }
            EXPECT_TRUE(report.image.known);
            EXPECT_EQ(imageAt, report.image.offset);
            EXPECT_EQ(image.size(), report.image.size);
            EXPECT_TRUE(report.signature.known);
            EXPECT_EQ(sigAt, report.signature.offset);
            EXPECT_EQ(le32(expected, sigAt - 4), report.signature.size);
            EXPECT_EQ(expected.size(), report.packageSize);
            EXPECT_EQ(keyFileFingerprint(dir, key), report.keySha256);
            EXPECT_FALSE(report.checked);
        }
    }
}

// The check after signing: genuine packages pass in every layout; a signer
// over other bytes or with another key, or a CA that did not issue the
// certificate, is refused before success is reported.
void checkAfterSigningOn(EngineKind engine) {
    ScratchDir dir, oracleDir;
    const std::string devKeyFingerprint = keyFileFingerprint(oracleDir, fixture("dev.key"));
    writeFile(dir.file("image"), randomBytes(3 * STREAM_CHUNK_SIZE + 5, 2));
    TestSigner genuine(fixture("dev.key"), false), otherBytes(fixture("dev.key"), true),
        otherKey(fixture("dev2.key"), false);
    const Signer byGenuine = genuine.signer(), byOtherBytes = otherBytes.signer(), byOtherKey = otherKey.signer();
    struct CheckRow {
        std::string name;
        Layout layout;
        SignType type;
        const Signer* signer;
        std::string caCert, publicKey;
        int rc;
        SigningStep decidedBy;
        DecidedBy checkDecidedBy;
        std::string words;
        std::string key = fixture("dev.key");  // what signs, unless the signer does
        std::string certificate = fixture("dev.pem");
    };
    const std::string ca = fixture("ca.pem"), pub = fixture("dev.pub");
    using L = Layout;
    using S = SigningStep;
    using D = DecidedBy;
    const std::vector<CheckRow> rows = {
        {"plain, key file", L::Plain, SIGN_TYPE_1, nullptr, "", "", RC_OK, S::WRITTEN, D::SIGNATURE,
         "verifies with the public key " + fixture("dev.key")},
        {"dev, CA", L::Cert, SIGN_TYPE_DEV, nullptr, ca, "", RC_OK, S::WRITTEN, D::SIGNATURE,
         "which chains to " + ca},
        {"dev, no CA", L::Cert, SIGN_TYPE_DEV, nullptr, "", "", RC_OK, S::WRITTEN, D::SIGNATURE,
         "verifies with the key of its embedded certificate CN=tessel developer"},
        {"type 1 certificate layout", L::Cert, SIGN_TYPE_1, nullptr, "", "", RC_OK, S::WRITTEN, D::SIGNATURE,
         "verifies with the public key"},
        {"plain, genuine signer", L::Plain, SIGN_TYPE_1, &byGenuine, "", pub, RC_OK, S::WRITTEN, D::SIGNATURE,
         "verifies with the public key " + pub},
        {"dev, genuine signer", L::Cert, SIGN_TYPE_DEV, &byGenuine, ca, "", RC_OK, S::WRITTEN, D::SIGNATURE,
         "which chains to"},
        {"plain, signer over other bytes", L::Plain, SIGN_TYPE_1, &byOtherBytes, "", pub, RC_SIGNATURE_INVALID,
         S::CHECK_AFTER_SIGNING, D::SIGNATURE, "over other contents"},
        {"plain, signer with another key", L::Plain, SIGN_TYPE_1, &byOtherKey, "", pub, RC_SIGNATURE_INVALID,
         S::CHECK_AFTER_SIGNING, D::SIGNATURE, "was signed with a different key than the public key " + pub},
        {"dev, signer over other bytes", L::Cert, SIGN_TYPE_DEV, &byOtherBytes, "", "", RC_SIGNATURE_INVALID,
         S::CHECK_AFTER_SIGNING, D::SIGNATURE, "over other contents"},
        {"dev, signer with another key", L::Cert, SIGN_TYPE_DEV, &byOtherKey, ca, "", RC_SIGNATURE_INVALID,
         S::CHECK_AFTER_SIGNING, D::SIGNATURE, "was signed with a different key than the developer certificate"},
        {"plain, signer without a public key", L::Plain, SIGN_TYPE_1, &byGenuine, "", "", RC_SIGNATURE_INVALID,
         S::CHECK_AFTER_SIGNING, D::TRUST_FILE, "checked with SigningRequest::publicKey, and none was given"},
        {"dev, another CA", L::Cert, SIGN_TYPE_DEV, nullptr, fixture("ca2.pem"), "", RC_DEV_CERT_INVALID,
         S::CHECK_AFTER_SIGNING, D::CHAIN, "not by the CA's CN=tessel second CA"},
        // The other types are checked with the CA file's key, as every verifier checks them.
        {"type 1 certificate layout, CA", L::Cert, SIGN_TYPE_1, nullptr, ca, "", RC_SIGNATURE_INVALID,
         S::CHECK_AFTER_SIGNING, D::SIGNATURE,
         "but type 1 is checked with the key of " + ca + " (" + keyFileFingerprint(oracleDir, fixture("ca.key")) +
             "); sign type 1 with the key of " + ca +
             ", or use type 0 (dev) to have it checked through the embedded certificate"},
        {"type 2 certificate layout, CA, signer", L::Cert, SIGN_TYPE_2, &byGenuine, ca, pub, RC_SIGNATURE_INVALID,
         S::CHECK_AFTER_SIGNING, D::SIGNATURE, "; sign type 2 with the key of " + ca},
        {"type 1 certificate layout, CA's key", L::Cert, SIGN_TYPE_1, nullptr, ca, "", RC_OK, S::WRITTEN,
         D::SIGNATURE, "verifies with the CA certificate " + ca, fixture("ca.key")},
        {"type 1 certificate layout, CA file without a certificate", L::Cert, SIGN_TYPE_1, nullptr,
         fixture("ca.pub"), "", RC_SIGNATURE_INVALID, S::CHECK_AFTER_SIGNING, D::TRUST_FILE,
         "the CA certificate file " + fixture("ca.pub") + " "},
        // The slot's further certificates are the chain's untrusted intermediates.
        {"dev, intermediate in the slot", L::Cert, SIGN_TYPE_DEV, nullptr, fixture("pki/root.pem"), "", RC_OK,
         S::WRITTEN, D::SIGNATURE, "which chains to " + fixture("pki/root.pem"), fixture("pki/dev.key"),
         dir.file("chain.pem")},
        {"dev, intermediate missing from the slot", L::Cert, SIGN_TYPE_DEV, nullptr, fixture("pki/root.pem"), "",
         RC_DEV_CERT_INVALID, S::CHECK_AFTER_SIGNING, D::CHAIN,
         "is issued by CN=tessel test intermediate, not by the CA's CN=tessel test root A", fixture("pki/dev.key"),
         fixture("pki/dev.pem")},
    };
    Bytes chain = readFile(fixture("pki/dev.pem"));
    const Bytes intermediate = readFile(fixture("pki/int.pem"));
    chain.insert(chain.end(), intermediate.begin(), intermediate.end());
    writeFile(dir.file("chain.pem"), chain);
    for (const CheckRow& row : rows) {
        {
            SCOPED_TRACE(row.name + ", " + nameOf(engine));
            SigningRequest request;
            request.image = dir.file("image");
            request.layout = row.layout == L::Cert ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
            request.certificate = row.certificate;
            request.key = row.key;
            request.signer = row.signer;
            request.output = dir.file("out.pkg");
            request.type = row.type;
            request.engine = engine;
            request.verifyAfterSigning = true;
            request.caCert = row.caCert;
            request.publicKey = row.publicKey;
            writeFile(request.output, std::string("old package"));
            LogCapture log;
            SigningReport report;
            const int rc = signPackage(request, &report);
            // The package is published only once its check passed: a refused
            // one leaves the old output as it was.
            if (rc != RC_OK) {
                EXPECT_EQ(Bytes({'o', 'l', 'd', ' ', 'p', 'a', 'c', 'k', 'a', 'g', 'e'}), readFile(request.output));
            } else {
                EXPECT_EQ(PACKAGE_MAGIC, le32(readFile(request.output), 0));
            }
            EXPECT_EQ(row.rc, rc) << report.sentence;
            EXPECT_EQ(row.decidedBy, report.decidedBy) << report.sentence;
            EXPECT_TRUE(report.checked);
            EXPECT_EQ(row.rc, report.check.result);
            EXPECT_EQ(row.checkDecidedBy, report.check.decidedBy) << report.check.sentence;
            EXPECT_NE(std::string::npos, report.sentence.find(row.words)) << report.sentence;
            const std::string refusal = std::string("tessel, ") + signMethodOf(engine) +
                                        ", package written does not verify, file : " + request.output + "\n";
            const std::vector<std::string> lines = log.lines();
            EXPECT_EQ(rc != RC_OK, std::find(lines.begin(), lines.end(), refusal) != lines.end());
            if (rc == RC_OK) {
                EXPECT_EQ(row.key == fixture("dev.key") ? devKeyFingerprint : keyFileFingerprint(oracleDir, row.key),
                          report.keySha256);
            }
            // The check needs no report: the same result without one.
            EXPECT_EQ(rc, signPackage(request, nullptr));
            // Nothing beside the output: the check's copies went nowhere.
            EXPECT_EQ((std::vector<std::string>{"chain.pem", "image", "out.pkg"}), dir.entries());
        }
    }
}

TEST(SignReport, TheCheckAfterSigningRefusesWhatDoesNotVerify) {
    checkAfterSigningOn(EngineKind::MEMORY);
    checkAfterSigningOn(EngineKind::STREAM);
}

// The direct engine checks with its own verification, which the check needs.
TEST(SignReport, TheCheckAfterDirectSigningRefusesWhatDoesNotVerify) {
    checkAfterSigningOn(EngineKind::DIRECT);
}

// Progress: every engine tells the callback, on the calling thread, of the
// image and certificate bytes read, at most once per MiB and once at the end,
// and the last call has all of them done.
TEST(SignReport, EveryEngineTellsItsProgressAtMostOncePerMibAndAtTheEnd) {
    constexpr uint64_t MIB = 1u << 20;
    ScratchDir dir;
    const uint64_t certSize = readFile(fixture("dev.pem")).size();
    for (size_t size : {size_t(0), size_t(1), size_t(MIB), size_t(3 * MIB + 5)}) {
        writeFile(dir.file("image"), randomBytes(size, 9));
        for (EngineKind engine : KINDS) {
            for (Layout layout : LAYOUTS) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + nameOf(engine) + ", " + name(layout));
                struct Call {
                    uint64_t done, total;
                    std::thread::id thread;
                };
                std::vector<Call> calls;
                SigningRequest request = signingRequest(engine, layout, dir.file("image"), dir.file("out.pkg"),
                                                        fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV);
                request.progress = [&calls](uint64_t done, uint64_t total) {
                    calls.push_back(Call{done, total, std::this_thread::get_id()});
                };
                ASSERT_EQ(RC_OK, signPackage(request, nullptr));
                const uint64_t total = size + (layout == Layout::Cert ? certSize : 0);
                ASSERT_FALSE(calls.empty());
                EXPECT_LE(calls.size(), total / MIB + 1);
                EXPECT_EQ(total, calls.back().done);
                for (size_t i = 0; i < calls.size(); ++i) {
                    EXPECT_EQ(total, calls[i].total);
                    EXPECT_EQ(std::this_thread::get_id(), calls[i].thread);
                    const uint64_t before = i > 0 ? calls[i - 1].done : 0;
                    if (i + 1 < calls.size()) {
                        EXPECT_GE(calls[i].done - before, MIB);
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// The path the check after signing built through the slot's intermediate is
// the one `openssl verify` builds with that intermediate untrusted, and a
// verifier without chain-from-package is told that the package carries it.
TEST(SignReport, TheCheckAfterSigningChainsThroughTheSlotAsOpensslDoes) {
    ScratchDir dir, oracleDir;
    const std::string root = fixture("pki/root.pem"), dev = fixture("pki/dev.pem"), inter = fixture("pki/int.pem");
    writeFile(dir.file("image"), randomBytes(STREAM_CHUNK_SIZE + 9, 3));
    Bytes chain = readFile(dev);
    const Bytes intermediate = readFile(inter);
    chain.insert(chain.end(), intermediate.begin(), intermediate.end());
    writeFile(dir.file("chain.pem"), chain);
    ASSERT_NE(0, run("openssl verify -CAfile " + shellQuote(root) + " " + shellQuote(dev) + " >/dev/null 2>&1"));
    ASSERT_EQ(0, run("openssl verify -CAfile " + shellQuote(root) + " -untrusted " + shellQuote(inter) + " " +
                     shellQuote(dev) + " >/dev/null 2>&1"));
    const std::vector<std::pair<std::string, CertificateSource>> expected = {
        {certificateFingerprint(oracleDir, dev), CertificateSource::PACKAGE},
        {certificateFingerprint(oracleDir, inter), CertificateSource::PACKAGE},
        {certificateFingerprint(oracleDir, root), CertificateSource::ANCHOR_FILE}};
    for (Engine engine : ENGINES) {
        SCOPED_TRACE(name(engine));
        SigningRequest request;
        request.image = dir.file("image");
        request.layout = PackageLayout::CERTIFICATE;
        request.certificate = dir.file("chain.pem");
        request.key = fixture("pki/dev.key");
        request.output = dir.file("out.pkg");
        request.engine = kindOf(engine);
        request.verifyAfterSigning = true;
        request.caCert = root;
        SigningReport report;
        ASSERT_EQ(RC_OK, signPackage(request, &report)) << report.sentence;
        std::vector<std::pair<std::string, CertificateSource>> built;
        for (const CertificateFacts& c : report.check.chain) built.emplace_back(c.sha256, c.source);
        EXPECT_EQ(expected, built);
        ASSERT_EQ(3u, report.check.chain.size());
        EXPECT_EQ(root, report.check.chain[2].file);

        VerificationRequest verify;
        verify.package = request.output;
        verify.layout = PackageLayout::CERTIFICATE;
        verify.trust = root;
        verify.imageOut = dir.file("image.out");
        verify.certOut = dir.file("cert.out");
        verify.engine = request.engine;
        VerificationReport verdict;
        EXPECT_EQ(RC_DEV_CERT_INVALID, verifyPackage(verify, &verdict));
        EXPECT_NE(std::string::npos,
                  verdict.sentence.find("not by the CA's CN=tessel test root A (" + root +
                                        "); the package carries 1 more certificate, which the policy's "
                                        "chain-from-package would use"))
            << verdict.sentence;
        verify.policy.chainFromPackage = true;
        EXPECT_EQ(RC_OK, verifyPackage(verify, &verdict)) << verdict.sentence;
    }
}

}  // namespace
