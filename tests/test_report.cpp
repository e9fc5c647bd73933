// The verification report: for a table of outcomes, in both engines, the
// request gives the engine's DigitalSign method's code and lines, names the check that
// decided and the cause's specifics, and reports facts that independent
// oracles agree with: the package builder for places and sizes, openssl for
// fingerprints and certificates.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

std::string pki(const std::string& name) { return fixture("pki/" + name); }

// What a shell command prints, first line only, line end dropped.
std::string shell(const ScratchDir& dir, const std::string& command) {
    const std::string out = dir.file("shell.out");
    if (run(command + " > " + shellQuote(out) + " 2>/dev/null") != 0) return "failed: " + command;
    const Bytes bytes = readFile(out);
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\n'));
}

// `openssl pkey -pubout -outform DER | sha256sum` of a key, public key or certificate file.
std::string keyFingerprint(const ScratchDir& dir, const std::string& file, const char* kind) {
    const std::string f = shellQuote(file);
    const std::string pub = std::string(kind) == "cert"  ? "openssl x509 -in " + f + " -pubkey -noout"
                            : std::string(kind) == "pub" ? "cat " + f
                                                         : "openssl pkey -in " + f + " -pubout";
    std::string line = shell(dir, pub + " | openssl pkey -pubin -outform DER | sha256sum");
    return line.substr(0, line.find(' '));
}

// A field of `openssl x509 -noout -<option>`, after its "=".
std::string x509Field(const ScratchDir& dir, const std::string& cert, const std::string& option) {
    const std::string line =
        shell(dir, "openssl x509 -in " + shellQuote(cert) + " -noout -nameopt RFC2253 -" + option);
    return line.substr(line.find('=') + 1);
}

std::string lowerHexWithoutColons(std::string text) {
    std::string out;
    for (char c : text)
        if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Row {
    std::string name;
    Layout layout;
    std::function<Bytes(const Bytes& image)> package;
    std::string trust;
    VerifyPolicy policy;
    DecidedBy decidedBy;
    std::vector<std::string> words;  // each must appear in the sentence
};

Bytes plainPackage(const Bytes& image) { return plainLayoutContainer(0, image, fixture("rsa2048.key")); }
Bytes certPackage(const std::string& cert, const std::string& key, const Bytes& image, uint32_t type = 0) {
    return certLayoutContainer(type, readFile(cert), image, key);
}
Bytes devPackage(const Bytes& image) { return certPackage(fixture("dev.pem"), fixture("dev.key"), image); }

std::function<Bytes(const Bytes&)> damaged(std::function<Bytes(const Bytes&)> make, std::function<void(Bytes&)> how) {
    return [make, how](const Bytes& image) {
        Bytes b = make(image);
        how(b);
        return b;
    };
}

// The DigitalSign method for the row, and its lines.
int methodCall(Engine engine, const Row& row, const std::string& pkg, const std::string& imageOut,
            const std::string& certOut) {
    DigitalSign ds;
    const bool cert = row.layout == Layout::Cert;
    if (row.policy.crls.empty() && !row.policy.codeSigning && row.policy.intermediates.empty())
        return verifyWith(engine, row.layout, pkg, row.trust, imageOut, certOut);
    if (engine == Engine::Memory)
        return cert ? ds.verifyWithPolicy(pkg, row.trust, imageOut, certOut, row.policy)
                    : ds.verifyWithPolicy(pkg, row.trust, imageOut, row.policy);
    return cert ? ds.verifyFromBufferWithPolicy(pkg, row.trust, imageOut, certOut, row.policy)
                : ds.verifyFromBufferWithPolicy(pkg, row.trust, imageOut, row.policy);
}

VerifyPolicy chainPolicy(bool codeSigning, bool crls) {
    VerifyPolicy p;
    p.intermediates = {pki("int.pem")};
    p.codeSigning = codeSigning;
    if (crls) p.crls = {pki("root.crl"), pki("int.crl")};
    return p;
}

std::vector<Row> outcomes(const ScratchDir& dir) {
    writeFile(dir.file("rsa2048.der"), Bytes());
    run("openssl pkey -pubin -in " + shellQuote(fixture("rsa2048.pub")) + " -outform DER -out " +
        shellQuote(dir.file("rsa2048.der")));
    const std::string pub = fixture("rsa2048.pub"), ca = fixture("ca.pem");
    const std::string fp1024 = keyFingerprint(dir, fixture("rsa1024.pub"), "pub");
    const std::string fp2048 = keyFingerprint(dir, pub, "pub");
    const std::string revokedSerial = x509Field(dir, pki("revoked.pem"), "serial");
    auto flip = [](size_t at) { return [at](Bytes& b) { b[at] ^= 0xFF; fixCrc(b); }; };
    using L = Layout;
    using D = DecidedBy;
    return {
        {"genuine plain", L::Plain, plainPackage, pub, {}, D::SIGNATURE, {"verifies with the public key " + pub}},
        {"genuine certificate", L::Cert, devPackage, ca, {}, D::SIGNATURE,
         {"verifies with the developer certificate CN=tessel developer, which chains to " + ca}},
        {"bad magic", L::Plain, damaged(plainPackage, [](Bytes& b) { b[0] = 'X'; }), pub, {}, D::MAGIC,
         {"not the magic \"RUNE\""}},
        {"version 2", L::Plain, damaged(plainPackage, [](Bytes& b) { putLe32(b, 8, 2); fixCrc(b); }), pub, {},
         D::VERSION, {"has version 2"}},
        {"bad CRC-32", L::Cert, damaged(devPackage, [](Bytes& b) { b.back() ^= 1; }), ca, {}, D::CRC32,
         {"but its header says 0x"}},
        {"length word beyond the file", L::Plain,
         damaged(plainPackage, [](Bytes& b) { putLe32(b, 16, 0x100000); fixCrc(b); }), pub, {}, D::LENGTH_WORD,
         {"package_size at offset 16 is 1048576 but only ", "short of the 1048596 bytes"}},
        {"cut short", L::Plain, damaged(plainPackage, [](Bytes& b) { b.resize(b.size() - 10); fixCrc(b); }), pub, {},
         D::LENGTH_WORD, {"sign_len at offset 5020 is 256 but only 246 bytes follow it", "ends at offset 5270"}},
        {"plain package as certificate layout", L::Cert, plainPackage, ca, {}, D::DEVELOPER_CERTIFICATE,
         {"has the plain layout, not the certificate layout"}},
        {"a different signing key", L::Plain, plainPackage, fixture("rsa1024.pub"), {}, D::SIGNATURE,
         {"was signed with a different key than the public key " + fixture("rsa1024.pub") + " (key " + fp1024 + ")"}},
        {"changed contents", L::Plain, damaged(plainPackage, flip(100)), pub, {}, D::SIGNATURE,
         {"was made with the public key " + pub + " (key " + fp2048 + ") over other contents"}},
        {"expired developer certificate", L::Cert,
         [](const Bytes& i) { return certPackage(fixture("dev-expired.pem"), fixture("dev.key"), i); }, ca, {},
         D::CHAIN, {"(CN=tessel expired developer) expired on 2001-01-01T00:00:00Z"}},
        {"developer certificate not yet valid", L::Cert,
         [](const Bytes& i) { return certPackage(fixture("dev-premature.pem"), fixture("dev.key"), i); }, ca, {},
         D::CHAIN, {"(CN=tessel premature developer) is not valid before 2090-01-01T00:00:00Z"}},
        {"wrong issuer", L::Cert, devPackage, fixture("ca2.pem"), {}, D::CHAIN,
         {"(CN=tessel developer) is issued by CN=tessel test CA, not by the CA's CN=tessel second CA (" +
          fixture("ca2.pem") + ")"}},
        {"CA file of an intermediate", L::Cert,
         [](const Bytes& i) { return certPackage(pki("dev.pem"), pki("dev.key"), i); }, pki("int.pem"), {}, D::CHAIN,
         {"the CA certificate CN=tessel test intermediate in " + pki("int.pem") +
          " is not self-signed (its issuer is CN=tessel test root A): the CA certificate must be self-signed; give its"
          " root as the CA certificate and this file as an intermediate of a policy"}},
        {"revoked under a policy", L::Cert,
         [](const Bytes& i) { return certPackage(pki("revoked.pem"), pki("dev.key"), i); }, pki("root.pem"),
         chainPolicy(false, true), D::CHAIN,
         {"(CN=tessel revoked developer) was revoked (CRL of CN=tessel test intermediate in " + pki("int.crl") +
          ", serial " + revokedSerial +
          ", reason keyCompromise, since "}},
        {"lacking codeSigning", L::Cert,
         [](const Bytes& i) { return certPackage(pki("tls.pem"), pki("dev.key"), i); }, pki("root.pem"),
         chainPolicy(true, false), D::POLICY_RULE,
         {"(CN=tessel TLS server) has extendedKeyUsage serverAuth, without codeSigning"}},
        {"public key file is a private key", L::Plain, plainPackage, fixture("rsa2048.key"), {}, D::TRUST_FILE,
         {fixture("rsa2048.key") + " is a private key"}},
        {"public key file is a certificate", L::Plain, plainPackage, fixture("dev.pem"), {}, D::TRUST_FILE,
         {fixture("dev.pem") + " is a certificate"}},
        {"public key file is an EC key", L::Plain, plainPackage, fixture("ec.pub"), {}, D::TRUST_FILE,
         {fixture("ec.pub") + " holds an EC key"}},
        {"public key file is DER", L::Plain, plainPackage, dir.file("rsa2048.der"), {}, D::TRUST_FILE,
         {" is DER (binary), not PEM"}},
        {"public key file is PKCS #1", L::Plain, plainPackage, fixture("rsa2048-pkcs1.pub"), {}, D::TRUST_FILE,
         {" is an RSA public key in PKCS #1 form"}},
    };
}

struct Called {
    int rc;
    std::vector<std::string> lines;
};

TEST(Report, EveryOutcomeNamesItsCauseAndKeepsTheMethodsCodeAndLines) {
    ScratchDir dir;
    const Bytes image = randomBytes(5000, 7);
    for (const Row& row : outcomes(dir)) {
        for (Engine engine : ENGINES) {
            SCOPED_TRACE(row.name + ", " + name(engine));
            const std::string pkg = dir.file("p.pkg");
            writeFile(pkg, row.package(image));
            LogCapture log;
            Called method{methodCall(engine, row, pkg, dir.file("out.img"), dir.file("out.pem")), {}};
            method.lines = log.lines();
            log.clear();

            VerificationRequest request;
            request.package = pkg;
            request.layout = row.layout == Layout::Cert ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
            request.trust = row.trust;
            request.imageOut = dir.file("out.img");
            request.certOut = dir.file("out.pem");
            request.policy = row.policy;
            request.engine = engine == Engine::Stream ? EngineKind::STREAM : EngineKind::MEMORY;
            VerificationReport report;
            const int rc = verifyPackage(request, &report);

            EXPECT_EQ(method.rc, rc);
            EXPECT_EQ(method.lines, log.lines());
            EXPECT_EQ(rc, report.result);
            EXPECT_EQ(row.decidedBy, report.decidedBy) << report.sentence;
            for (const std::string& w : row.words) EXPECT_NE(std::string::npos, report.sentence.find(w)) << report.sentence;
            // Without a report, the same call.
            log.clear();
            EXPECT_EQ(rc, verifyPackage(request, nullptr));
            EXPECT_EQ(method.lines, log.lines());
        }
    }
}

// The facts of accepted packages against the builder's geometry and openssl;
// the payloads' SHA-256, asked for, against sha256sum of what was written out.
TEST(Report, FactsOfAcceptedPackagesAgreeWithTheBuilderAndOpenssl) {
    ScratchDir dir;
    const Bytes image = randomBytes(7000, 3);
    const Bytes cert = readFile(fixture("dev.pem"));
    for (Engine engine : VERIFIERS) {
        for (Layout layout : LAYOUTS) {
            SCOPED_TRACE(name(engine, layout));
            const bool withCert = layout == Layout::Cert;
            const Bytes bytes = withCert ? devPackage(image) : plainPackage(image);
            writeFile(dir.file("p.pkg"), bytes);
            VerificationRequest request;
            request.package = dir.file("p.pkg");
            request.layout = withCert ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
            request.trust = withCert ? fixture("ca.pem") : fixture("rsa2048.pub");
            request.imageOut = dir.file("image.out");
            request.certOut = dir.file("cert.out");
            request.engine = kindOf(engine);
            request.payloadDigests = true;
            VerificationReport report;
            ASSERT_EQ(RC_OK, verifyPackage(request, &report)) << report.sentence;
            EXPECT_EQ(shell(dir, "sha256sum " + shellQuote(dir.file("image.out"))).substr(0, 64), report.image.sha256);
            EXPECT_EQ(withCert ? shell(dir, "sha256sum " + shellQuote(dir.file("cert.out"))).substr(0, 64) : "",
                      report.certificate.sha256);

            // The builder's geometry: header, [cert_size, cert], package_size, image, sign_len, signature.
            const uint32_t certBytes = withCert ? uint32_t(4 + cert.size()) : 0;
            const uint32_t imageAt = 16 + certBytes + 4, sigAt = imageAt + uint32_t(image.size()) + 4;
            EXPECT_TRUE(report.headerRead);
            EXPECT_EQ(bytes.size(), report.packageSize);
            EXPECT_EQ(1u, report.version);
            EXPECT_EQ(0u, report.signType);
            EXPECT_EQ(withCert, report.certificate.known);
            if (withCert) {
                EXPECT_EQ(20u, report.certificate.offset);
                EXPECT_EQ(cert.size(), report.certificate.size);
            }
            EXPECT_TRUE(report.image.known);
            EXPECT_EQ(imageAt, report.image.offset);
            EXPECT_EQ(image.size(), report.image.size);
            EXPECT_EQ(sigAt, report.signature.offset);
            EXPECT_EQ(bytes.size() - sigAt, report.signature.size);
            EXPECT_EQ(withCert ? keyFingerprint(dir, fixture("dev.pem"), "cert")
                               : keyFingerprint(dir, fixture("rsa2048.pub"), "pub"),
                      report.keySha256);
            if (!withCert) {
                EXPECT_TRUE(report.chain.empty());
                continue;
            }
            ASSERT_TRUE(opensslChains(fixture("dev.pem"), fixture("ca.pem")));
            ASSERT_EQ(2u, report.chain.size());
            const std::string files[] = {fixture("dev.pem"), fixture("ca.pem")};
            for (int depth = 0; depth < 2; ++depth) {
                SCOPED_TRACE("depth " + std::to_string(depth));
                const CertificateFacts& c = report.chain[size_t(depth)];
                const std::string& f = files[depth];
                EXPECT_EQ(depth, c.depth);
                EXPECT_EQ(x509Field(dir, f, "subject"), c.subject);
                EXPECT_EQ(x509Field(dir, f, "issuer"), c.issuer);
                EXPECT_EQ(x509Field(dir, f, "serial"), c.serial);
                EXPECT_EQ(lowerHexWithoutColons(x509Field(dir, f, "fingerprint -sha256")), c.sha256);
                EXPECT_EQ(keyFingerprint(dir, f, "cert"), c.keySha256);
                EXPECT_EQ("RSA", c.keyType);
                EXPECT_EQ(depth == 0 ? CertificateSource::PACKAGE : CertificateSource::ANCHOR_FILE, c.source);
                EXPECT_EQ(depth == 0 ? std::string() : fixture("ca.pem"), c.file);
            }
        }
    }
}

// The payloads' digests cost a digest only when asked for, and are given
// only for an accepted package, even when the direct engine writes nothing.
TEST(Report, PayloadDigestsOnlyWhenAskedAndOnlyForAcceptedPackages) {
    ScratchDir dir;
    const Bytes image = randomBytes(5000, 9);
    writeFile(dir.file("image.bin"), image);
    const std::string imageSha = shell(dir, "sha256sum " + shellQuote(dir.file("image.bin"))).substr(0, 64);
    Bytes tampered = plainPackage(image);
    tampered[100] ^= 1;
    fixCrc(tampered);
    writeFile(dir.file("good.pkg"), plainPackage(image));
    writeFile(dir.file("bad.pkg"), tampered);
    for (Engine engine : VERIFIERS) {
        for (const bool asked : {false, true}) {
            for (const char* package : {"good.pkg", "bad.pkg"}) {
                SCOPED_TRACE(std::string(name(engine)) + (asked ? ", asked, " : ", not asked, ") + package);
                VerificationRequest request;
                request.package = dir.file(package);
                request.trust = fixture("rsa2048.pub");
                // Nowhere to write for the direct engine; a private copy for the others.
                request.imageOut = engine == Engine::Direct ? std::string() : dir.file("image.out");
                request.engine = kindOf(engine);
                request.payloadDigests = asked;
                VerificationReport report;
                const int rc = verifyPackage(request, &report);
                const bool good = std::string(package) == "good.pkg";
                EXPECT_EQ(good ? RC_OK : RC_SIGNATURE_INVALID, rc);
                EXPECT_EQ(asked && good ? imageSha : std::string(), report.image.sha256);
            }
        }
    }
}

// `openssl verify -show_chain` of `leaf` under the policy's files.
std::vector<std::string> opensslChain(const ScratchDir& dir, const std::string& leaf, const std::string& anchor,
                                      const std::vector<std::string>& untrusted, const std::vector<std::string>& crls) {
    std::string options = "-CAfile " + shellQuote(anchor);
    for (const std::string& f : untrusted) options += " -untrusted " + shellQuote(f);
    if (!crls.empty()) options += " -crl_check_all";
    for (const std::string& f : crls) options += " -CRLfile " + shellQuote(f);
    return opensslShownChain(dir, options, leaf);
}

struct PolicyChainRow {
    std::string name;
    std::vector<std::string> slot;   // the certificate files of the package's slot, in order
    VerifyPolicy policy;
    int rc;
    // Per depth: the file the certificate is, and where the report must say it came from.
    std::vector<std::pair<std::string, CertificateSource>> chain;
    std::string opensslError;        // for a refused chain: what openssl verify says
};

// The chains of policy paths, built from an intermediate file, from the
// package, and refused, against openssl verify and openssl x509.
TEST(Report, PolicyChainsAgreeWithOpensslVerifyAndX509) {
    ScratchDir dir;
    const Bytes image = randomBytes(3000, 5);
    using S = CertificateSource;
    VerifyPolicy fromFile;
    fromFile.intermediates = {pki("int.pem")};
    VerifyPolicy fromPackage;
    fromPackage.chainFromPackage = true;
    VerifyPolicy withCrls = fromFile;
    withCrls.crls = {pki("root.crl"), pki("int.crl")};
    const std::vector<PolicyChainRow> rows = {
        {"intermediate from a file", {pki("dev.pem")}, fromFile, RC_OK,
         {{pki("dev.pem"), S::PACKAGE}, {pki("int.pem"), S::INTERMEDIATE_FILE}, {pki("root.pem"), S::ANCHOR_FILE}}, ""},
        {"intermediate from the package", {pki("dev.pem"), pki("int.pem")}, fromPackage, RC_OK,
         {{pki("dev.pem"), S::PACKAGE}, {pki("int.pem"), S::PACKAGE}, {pki("root.pem"), S::ANCHOR_FILE}}, ""},
        {"revoked", {pki("revoked.pem")}, withCrls, RC_DEV_CERT_INVALID,
         {{pki("revoked.pem"), S::PACKAGE}, {pki("int.pem"), S::INTERMEDIATE_FILE}, {pki("root.pem"), S::ANCHOR_FILE}},
         "at 0 depth lookup: certificate revoked"},
    };
    for (const PolicyChainRow& row : rows) {
        Bytes slot;
        for (const std::string& f : row.slot) {
            const Bytes cert = readFile(f);
            slot.insert(slot.end(), cert.begin(), cert.end());
        }
        const std::vector<std::string> untrusted =
            row.policy.chainFromPackage ? std::vector<std::string>(row.slot.begin() + 1, row.slot.end())
                                        : row.policy.intermediates;
        const std::vector<std::string> openssl = opensslChain(dir, row.slot.front(), pki("root.pem"), untrusted,
                                                              row.policy.crls);
        for (Engine engine : ENGINES) {
            SCOPED_TRACE(row.name + ", " + name(engine));
            writeFile(dir.file("p.pkg"), certLayoutContainer(0, slot, image, pki("dev.key")));
            VerificationRequest request;
            request.package = dir.file("p.pkg");
            request.layout = PackageLayout::CERTIFICATE;
            request.trust = pki("root.pem");
            request.imageOut = dir.file("image.out");
            request.certOut = dir.file("cert.out");
            request.policy = row.policy;
            request.engine = engine == Engine::Stream ? EngineKind::STREAM : EngineKind::MEMORY;
            VerificationReport report;
            ASSERT_EQ(row.rc, verifyPackage(request, &report)) << report.sentence;
            if (row.rc == RC_OK) {
                ASSERT_EQ(row.chain.size(), openssl.size());
            } else {
                ASSERT_EQ(1u, openssl.size());
                EXPECT_NE(std::string::npos, openssl.front().find(row.opensslError)) << openssl.front();
                EXPECT_EQ(DecidedBy::CHAIN, report.decidedBy);
            }
            ASSERT_EQ(row.chain.size(), report.chain.size());
            for (size_t depth = 0; depth < row.chain.size(); ++depth) {
                SCOPED_TRACE("depth " + std::to_string(depth));
                const CertificateFacts& c = report.chain[depth];
                const std::string& f = row.chain[depth].first;
                if (row.rc == RC_OK) {
                    EXPECT_EQ(openssl[depth], c.subject);
                }
                EXPECT_EQ(int(depth), c.depth);
                EXPECT_EQ(x509Field(dir, f, "subject"), c.subject);
                EXPECT_EQ(x509Field(dir, f, "issuer"), c.issuer);
                EXPECT_EQ(x509Field(dir, f, "serial"), c.serial);
                EXPECT_EQ(lowerHexWithoutColons(x509Field(dir, f, "fingerprint -sha256")), c.sha256);
                EXPECT_EQ(keyFingerprint(dir, f, "cert"), c.keySha256);
                EXPECT_EQ(row.chain[depth].second, c.source);
                const bool fromFile = c.source != S::PACKAGE;
                EXPECT_EQ(fromFile ? f : std::string(), c.file);
            }
        }
    }
}

}  // namespace
