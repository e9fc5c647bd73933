// Verification under a policy: one table of policy x certificate -> result,
// run through both engines and, where the policy is the default one, through
// the entry points without a policy as well, which must agree in result, lines
// and files.
// The chain rows are held against `openssl verify` with the same options.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;
using Paths = std::vector<std::string>;

std::string pki(const std::string& name) { return fixture("pki/" + name); }

// Times within the 32-bit time_t of the device, and one beyond it.
constexpr int64_t T2023 = 1672531200;  // before the PKI's certificates begin
constexpr int64_t T2030 = 1893456000;  // within every validity period
constexpr int64_t T2036 = 2082758400;  // after the CRLs' next update
constexpr int64_t T2100 = 4102444800;  // within the certificates, beyond 2038

enum class Oracle { None, Accepts, Refuses };

// A package: the certificate in its slot (or none for the plain layout), the
// key that signed it and its type.
struct Package {
    std::string cert, key;
    SignType type;
};

struct Row {
    std::string name;
    std::string package;  // a key of the package map
    std::string trust;    // the CA certificate, or the plain layout's public key
    VerifyPolicy policy;
    int rc;
    std::string line;  // the refusal's line after "tessel, <method>, ", or empty
    Oracle oracle;
};

VerifyPolicy with(std::function<void(VerifyPolicy&)> set) {
    VerifyPolicy p;
    set(p);
    return p;
}

std::string concatenated(const std::string& path, const Paths& parts) {
    Bytes all;
    for (const std::string& p : parts) {
        Bytes b = readFile(p);
        all.insert(all.end(), b.begin(), b.end());
    }
    writeFile(path, all);
    return path;
}

struct Outcome {
    int rc;
    Lines lines;
    bool imageWritten;
    Bytes image, cert;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.rc == b.rc && a.lines == b.lines && a.imageWritten == b.imageWritten && a.image == b.image &&
           a.cert == b.cert;
}

struct Call {
    const char* name;
    Engine engine;
    bool withPolicy;
};

Outcome verifyOnce(const Call& call, bool plain, const std::string& package, const std::string& trust,
                   const VerifyPolicy& policy, const std::string& imageOut, const std::string& certOut) {
    ::unlink(imageOut.c_str());
    ::unlink(certOut.c_str());
    LogCapture log;
    const Layout layout = plain ? Layout::Plain : Layout::Cert;
    const int rc = call.withPolicy ? verifyWithPolicy(call.engine, layout, package, trust, imageOut, certOut, policy)
                                   : verifyWith(call.engine, layout, package, trust, imageOut, certOut);
    Outcome out{rc, log.lines(), exists(imageOut), {}, {}};
    if (out.imageWritten) out.image = readFile(imageOut);
    if (exists(certOut)) out.cert = readFile(certOut);
    return out;
}

bool isDefault(const VerifyPolicy& p) {
    return p.anchors.empty() && p.intermediates.empty() && !p.chainFromPackage && p.crls.empty() && !p.codeSigning &&
           p.minRsaBits == 0 && p.timeCheck == PolicyTime::CLOCK;
}

// `openssl verify`'s options for the row: the anchors (the CA file's first
// certificate, every certificate of the anchor files) and intermediates
// each in one file, every CRL checked for every certificate, the same time,
// and the security level that matches the minimum key size (level 1 already
// refuses MD5, as every policy in force does).  Empty when the CA file holds
// no certificate.
std::string opensslOptions(const ScratchDir& dir, const Row& row, const Package& package) {
    const VerifyPolicy& p = row.policy;
    const std::string first = dir.file("oracle-first");
    if (run("openssl x509 -in " + shellQuote(row.trust) + " -out " + shellQuote(first) + " 2>/dev/null") != 0)
        return {};
    Paths anchors{first};
    anchors.insert(anchors.end(), p.anchors.begin(), p.anchors.end());
    std::string options = "-CAfile " + shellQuote(concatenated(dir.file("oracle-anchors"), anchors));
    Paths untrusted = p.intermediates;
    if (p.chainFromPackage) untrusted.push_back(package.cert);
    if (!untrusted.empty())
        options += " -untrusted " + shellQuote(concatenated(dir.file("oracle-untrusted"), untrusted));
    if (!p.crls.empty())
        options += " -crl_check_all -CRLfile " + shellQuote(concatenated(dir.file("oracle-crls"), p.crls));
    if (p.timeCheck == PolicyTime::FIXED) options += " -attime " + std::to_string(p.time);
    if (p.timeCheck == PolicyTime::FLOOR)
        options += " -attime " + std::to_string(std::max<int64_t>(std::time(nullptr), p.time));
    if (p.timeCheck == PolicyTime::NONE) options += " -no_check_time";
    return options + " -auth_level " + std::string(p.minRsaBits >= 3072 ? "3" : p.minRsaBits >= 2048 ? "2" : "1");
}

bool opensslAccepts(const ScratchDir& dir, const Row& row, const Package& package) {
    const std::string options = opensslOptions(dir, row, package);
    return !options.empty() && run("openssl verify " + options + " " + shellQuote(package.cert) + " >/dev/null 2>&1") == 0;
}

// The report's chain against the one `openssl verify -show_chain` builds
// with the row's options: the subject at each depth, and the certificate's
// SHA-256 as hashed from the files openssl was given.
void expectChainAsOpensslBuildsIt(const ScratchDir& dir, const Row& row, const Package& package,
                                  const VerificationReport& report) {
    const std::vector<std::string> shown = opensslShownChain(dir, opensslOptions(dir, row, package), package.cert);
    Paths given{dir.file("oracle-anchors"), package.cert};
    given.insert(given.end(), row.policy.intermediates.begin(), row.policy.intermediates.end());
    std::map<std::string, std::string> sha256 = certificateSha256BySubject(given);
    std::vector<std::string> reported, expected;
    for (const CertificateFacts& c : report.chain)
        reported.push_back(std::to_string(c.depth) + " " + c.subject + " " + c.sha256);
    for (size_t depth = 0; depth < shown.size(); ++depth)
        expected.push_back(std::to_string(depth) + " " + shown[depth] + " " + sha256[shown[depth]]);
    EXPECT_EQ(expected, reported) << "openssl verify -show_chain";
}

// What the committed PKI lacks, made here with openssl under its root:
// an intermediate whose extendedKeyUsage is for TLS servers only, a
// code-signing developer under it, and a second CRL of the root, of the
// same moment as root.crl, that revokes the PKI's intermediate.  Empty
// paths when openssl fails.
struct MadePki {
    std::string tlsIntermediate, underTls, rootRevokingInt;
};

MadePki makePki(const ScratchDir& dir) {
    const std::string at = shellQuote(dir.path()), root = shellQuote(pki("root.pem")),
                      rootKey = shellQuote(pki("root.key")), devKey = shellQuote(pki("dev.key"));
    writeFile(dir.file("ext.cnf"), std::string(R"([tls-int]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[dev]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca]
default_ca = c
[c]
database = index.txt
crlnumber = crlnumber
default_md = sha256
)"));
    // The intermediate's serial is 1001.
    writeFile(dir.file("index.txt"), std::string("R\t21240101000000Z\t250101000000Z\t1001\tunknown\t/CN=tessel test "
                                                 "intermediate\n"));
    writeFile(dir.file("crlnumber"), std::string("01\n"));
    const std::string x509 = " -sha256 -days 36500 -extfile ext.cnf";
    const int rc = run("cd " + at + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out tls-int.key" +
                       " && openssl req -new -key tls-int.key -subj '/CN=tessel TLS-only intermediate' -out a.csr" +
                       " && openssl x509 -req -in a.csr -CA " + root + " -CAkey " + rootKey + " -set_serial 4001" +
                       x509 + " -extensions tls-int -out tls-int.pem" +
                       " && openssl req -new -key " + devKey +
                       " -subj '/CN=tessel developer under a TLS-only intermediate' -out b.csr" +
                       " && openssl x509 -req -in b.csr -CA tls-int.pem -CAkey tls-int.key -set_serial 4002" + x509 +
                       " -extensions dev -out under-tls.pem" + " && openssl ca -gencrl -config ext.cnf -cert " + root +
                       " -keyfile " + rootKey +
                       " -crl_lastupdate 20250101000000Z -crl_nextupdate 20350101000000Z -out root-revoking-int.crl" +
                       " >/dev/null 2>&1");
    if (rc != 0) return MadePki{};
    return MadePki{dir.file("tls-int.pem"), dir.file("under-tls.pem"), dir.file("root-revoking-int.crl")};
}

TEST(Policy, TableThroughBothEnginesAndBothEntryPointFamilies) {
    ScratchDir dir;
    const MadePki made = makePki(dir);
    ASSERT_FALSE(made.underTls.empty()) << "openssl could not make the extra certificates";
    const std::string image = dir.file("image"), imageOut = dir.file("image.out"), certOut = dir.file("cert.out");
    const Bytes imageBytes = randomBytes(3000, 13);
    writeFile(image, imageBytes);
    writeFile(dir.file("garbage"), randomBytes(500, 7));
    const std::string garbage = dir.file("garbage"), missing = dir.file("missing");
    const std::string devWithInt = concatenated(dir.file("dev-int.pem"), {pki("dev.pem"), pki("int.pem")});
    const std::string bothRoots = concatenated(dir.file("roots.pem"), {pki("root.pem"), pki("root2.pem")});

    const std::map<std::string, Package> packages = {
        {"dev", {pki("dev.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"dev+int", {devWithInt, pki("dev.key"), SIGN_TYPE_DEV}},
        {"bare", {pki("bare.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"revoked", {pki("revoked.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"tls", {pki("tls.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"kenc", {pki("kenc.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"ca-signer", {pki("ca-signer.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"weak", {pki("weak.pem"), pki("weak.key"), SIGN_TYPE_DEV}},
        {"md5", {pki("md5.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"old", {pki("old.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"dev-b", {pki("dev-b.pem"), pki("dev.key"), SIGN_TYPE_DEV}},
        {"legacy", {fixture("dev.pem"), fixture("dev.key"), SIGN_TYPE_DEV}},
        {"under TLS", {made.underTls, pki("dev.key"), SIGN_TYPE_DEV}},
        {"no certificate", {garbage, pki("dev.key"), SIGN_TYPE_DEV}},
        {"type 1 by the root", {pki("root.pem"), pki("root.key"), SIGN_TYPE_1}},
        {"plain 2048", {"", fixture("rsa2048.key"), SIGN_TYPE_1}},
        {"plain 1024", {"", fixture("rsa1024.key"), SIGN_TYPE_1}},
    };
    for (const auto& [name, p] : packages) {
        DigitalSign signer;
        const std::string out = dir.file(name + ".pkg");
        ASSERT_EQ(RC_OK, p.cert.empty() ? signer.sign(image, out, p.key, p.type)
                                        : signer.sign(image, out, p.key, p.cert, p.type))
            << name;
    }

    auto devRefused = [&](const std::string& reason) {
        return "verify developer cert failed: " + reason + ", dev_cert_path : " + certOut + "\n";
    };
    const std::string root = pki("root.pem"), root2 = pki("root2.pem"), ints = pki("int.pem");
    const Paths bothCrls{pki("root.crl"), pki("int.crl")};
    auto intermediates = [&](VerifyPolicy& p) { p.intermediates = {ints}; };
    auto at = [](PolicyTime check, int64_t time) {
        return [=](VerifyPolicy& p) {
            p.timeCheck = check;
            p.time = time;
        };
    };
    auto revocation = [&](Paths crls) {
        return with([&](VerifyPolicy& p) {
            intermediates(p);
            at(PolicyTime::FIXED, T2030)(p);
            p.crls = crls;
        });
    };
    auto purpose = with([&](VerifyPolicy& p) {
        intermediates(p);
        p.codeSigning = true;
    });
    auto strength = [&](uint32_t bits) {
        return with([&](VerifyPolicy& p) {
            intermediates(p);
            p.minRsaBits = bits;
        });
    };
    const VerifyPolicy byIntermediate = with(intermediates);
    const std::string weakKey = "1024-bit RSA key, fewer than the policy's 2048 bits";

    const std::vector<Row> rows = {
        // The default policy is the default check: one anchor, its file's first certificate.
        {"default: ca.pem alone", "legacy", fixture("ca.pem"), {}, RC_OK, "", Oracle::None},
        {"default: issued directly by the anchor", "dev-b", root2, {}, RC_OK, "", Oracle::None},
        {"default: no intermediates", "dev", root, {}, RC_DEV_CERT_INVALID, "", Oracle::None},
        {"default: only the CA file's first certificate", "dev-b", bothRoots, {}, RC_DEV_CERT_INVALID, "",
         Oracle::None},
        {"default: slot without a certificate", "no certificate", root, {}, RC_DEV_CERT_INVALID, "", Oracle::None},
        {"default: plain layout, short key", "plain 1024", fixture("rsa1024.pub"), {}, RC_OK, "", Oracle::None},
        // Anchors and intermediates.
        {"intermediate from a file", "dev", root, byIntermediate, RC_OK, "", Oracle::Accepts},
        {"intermediate missing", "dev", root, with(at(PolicyTime::FIXED, T2030)), RC_DEV_CERT_INVALID,
         devRefused("unable to get local issuer certificate (depth 0, /CN=tessel developer)"), Oracle::Refuses},
        {"intermediate from the package", "dev+int", root, with([](VerifyPolicy& p) { p.chainFromPackage = true; }),
         RC_OK, "", Oracle::Accepts},
        {"package's intermediate not asked for", "dev+int", root, with(at(PolicyTime::FIXED, T2030)),
         RC_DEV_CERT_INVALID, devRefused("unable to get local issuer certificate (depth 0, /CN=tessel developer)"),
         Oracle::Refuses},
        {"rotation: a second anchor file", "dev-b", root, with([&](VerifyPolicy& p) { p.anchors = {root2}; }), RC_OK,
         "", Oracle::Accepts},
        // A tightening option never accepts what the default refuses: the CA
        // file still gives its first certificate alone.
        {"a policy: only the CA file's first certificate", "dev-b", bothRoots, byIntermediate, RC_DEV_CERT_INVALID,
         devRefused("unable to get local issuer certificate (depth 0, /CN=tessel developer of root B)"),
         Oracle::Refuses},
        {"a minimum key size: only the CA file's first certificate", "dev-b", bothRoots,
         with([](VerifyPolicy& p) { p.minRsaBits = 2048; }), RC_DEV_CERT_INVALID,
         devRefused("unable to get local issuer certificate (depth 0, /CN=tessel developer of root B)"),
         Oracle::Refuses},
        {"rotation: every certificate of an anchor file", "dev-b", root,
         with([&](VerifyPolicy& p) { p.anchors = {bothRoots}; }), RC_OK, "", Oracle::Accepts},
        {"another root's developer", "dev-b", root, byIntermediate, RC_DEV_CERT_INVALID,
         devRefused("unable to get local issuer certificate (depth 0, /CN=tessel developer of root B)"),
         Oracle::Refuses},
        {"anchor file without a certificate", "dev", root, with([&](VerifyPolicy& p) { p.anchors = {garbage}; }),
         RC_DEV_CERT_INVALID, devRefused("the trust anchor file " + garbage + " holds no certificate"), Oracle::None},
        {"CA file missing", "dev", missing, byIntermediate, RC_DEV_CERT_INVALID,
         devRefused("the trust anchor file " + missing + " holds no certificate"), Oracle::None},
        {"intermediate file missing", "dev", root, with([&](VerifyPolicy& p) { p.intermediates = {missing}; }),
         RC_DEV_CERT_INVALID, devRefused("the intermediate file " + missing + " holds no certificate"),
         Oracle::None},
        {"slot without a certificate", "no certificate", root, byIntermediate, RC_DEV_CERT_INVALID,
         devRefused("the package's certificate slot holds no certificate"), Oracle::None},
        // Revocation: every certificate of the path needs its issuer's CRL.
        {"CRLs of the whole path", "dev", root, revocation(bothCrls), RC_OK, "", Oracle::Accepts},
        {"revoked", "revoked", root, revocation(bothCrls), RC_DEV_CERT_INVALID,
         devRefused("certificate revoked (depth 0, /CN=tessel revoked developer)"), Oracle::Refuses},
        {"revoked, no CRL given", "revoked", root, byIntermediate, RC_OK, "", Oracle::Accepts},
        // Two CRLs of the root of the same moment, one clean, one revoking
        // the intermediate: either order revokes (openssl reads the first).
        {"revoked by the second of two CRLs of one moment", "dev", root,
         revocation({pki("root.crl"), made.rootRevokingInt, pki("int.crl")}), RC_DEV_CERT_INVALID,
         devRefused("certificate revoked (depth 1, /CN=tessel test intermediate)"), Oracle::None},
        {"revoked by the first of two CRLs of one moment", "dev", root,
         revocation({made.rootRevokingInt, pki("root.crl"), pki("int.crl")}), RC_DEV_CERT_INVALID,
         devRefused("certificate revoked (depth 1, /CN=tessel test intermediate)"), Oracle::Refuses},
        {"intermediate not covered", "dev", root, revocation({pki("int.crl")}), RC_DEV_CERT_INVALID,
         devRefused("unable to get certificate CRL (depth 1, /CN=tessel test intermediate)"), Oracle::Refuses},
        {"developer not covered", "dev", root, revocation({pki("root.crl")}), RC_DEV_CERT_INVALID,
         devRefused("unable to get certificate CRL (depth 0, /CN=tessel developer)"), Oracle::Refuses},
        {"CRL out of date", "dev", root,
         with([&](VerifyPolicy& p) {
             p = revocation(bothCrls);
             p.time = T2036;
         }),
         RC_DEV_CERT_INVALID, devRefused("CRL has expired (depth 0, /CN=tessel developer)"), Oracle::Refuses},
        {"CRL file without a CRL", "dev", root, revocation({root}), RC_DEV_CERT_INVALID,
         devRefused("the CRL file " + root + " holds no CRL"), Oracle::None},
        // Purpose.
        {"code signing", "dev", root, purpose, RC_OK, "", Oracle::Accepts},
        {"code signing, no usage extensions", "bare", root, purpose, RC_OK, "", Oracle::Accepts},
        {"code signing, TLS server", "tls", root, purpose, RC_DEV_CERT_INVALID,
         devRefused("the developer certificate's extendedKeyUsage lacks codeSigning"), Oracle::Accepts},
        {"code signing, key encipherment only", "kenc", root, purpose, RC_DEV_CERT_INVALID,
         devRefused("the developer certificate's keyUsage lacks digitalSignature"), Oracle::Accepts},
        {"code signing, CA certificate", "ca-signer", root, purpose, RC_DEV_CERT_INVALID,
         devRefused("the developer certificate is a CA certificate"), Oracle::Accepts},
        {"TLS server, no purpose asked", "tls", root, byIntermediate, RC_OK, "", Oracle::Accepts},
        {"code signing, issued by a TLS-only intermediate", "under TLS", root,
         with([&](VerifyPolicy& p) {
             p.intermediates = {made.tlsIntermediate};
             p.codeSigning = true;
         }),
         RC_DEV_CERT_INVALID,
         devRefused("an issuer's extendedKeyUsage lacks codeSigning (depth 1, /CN=tessel TLS-only intermediate)"),
         Oracle::Accepts},
        {"TLS-only intermediate, no purpose asked", "under TLS", root,
         with([&](VerifyPolicy& p) { p.intermediates = {made.tlsIntermediate}; }), RC_OK, "", Oracle::Accepts},
        // Strength.
        {"2048 bits", "dev", root, strength(2048), RC_OK, "", Oracle::Accepts},
        {"2048 bits, 1024-bit developer", "weak", root, strength(2048), RC_DEV_CERT_INVALID,
         devRefused(weakKey + " (depth 0, /CN=tessel 1024-bit developer)"), Oracle::Refuses},
        {"3072 bits, 2048-bit intermediate", "dev", root, strength(3072), RC_DEV_CERT_INVALID,
         devRefused("2048-bit RSA key, fewer than the policy's 3072 bits (depth 1, /CN=tessel test intermediate)"),
         Oracle::Refuses},
        {"1024-bit developer, no minimum", "weak", root, byIntermediate, RC_OK, "", Oracle::Accepts},
        {"MD5-signed developer", "md5", root, byIntermediate, RC_DEV_CERT_INVALID,
         devRefused("certificate signed with MD5 or an unknown digest (depth 0, /CN=tessel MD5-signed developer)"),
         Oracle::Refuses},
        // Time.
        {"clock, expired in 2022", "old", root, byIntermediate, RC_DEV_CERT_INVALID,
         devRefused("certificate has expired (depth 0, /CN=tessel developer of 2020)"), Oracle::Refuses},
        {"no time check, expired in 2022", "old", root,
         with([&](VerifyPolicy& p) {
             intermediates(p);
             p.timeCheck = PolicyTime::NONE;
         }),
         RC_OK, "", Oracle::Accepts},
        {"fixed time within validity", "dev", root,
         with([&](VerifyPolicy& p) {
             intermediates(p);
             at(PolicyTime::FIXED, T2030)(p);
         }),
         RC_OK, "", Oracle::Accepts},
        {"fixed time before validity", "dev", root,
         with([&](VerifyPolicy& p) {
             intermediates(p);
             at(PolicyTime::FIXED, T2023)(p);
         }),
         RC_DEV_CERT_INVALID, devRefused("certificate is not yet valid (depth 2, /CN=tessel test root A)"),
         Oracle::Refuses},
        // The device's 32-bit time_t cannot hold 2100: refused there, not wrapped to 1964.
        {"fixed time beyond 2038", "dev", root,
         with([&](VerifyPolicy& p) {
             intermediates(p);
             at(PolicyTime::FIXED, T2100)(p);
         }),
         sizeof(time_t) >= 8 ? RC_OK : RC_DEV_CERT_INVALID,
         sizeof(time_t) >= 8 ? "" : devRefused("the verification time 4102444800 is out of this system's range"),
         Oracle::None},
        // No certificate states a time past 9999: refused as out of range, not
        // as OpenSSL's format error in the certificate's notBefore field.
        {"fixed time beyond the year 9999", "dev", root,
         with([&](VerifyPolicy& p) {
             intermediates(p);
             at(PolicyTime::FIXED, 99999999999999)(p);
         }),
         RC_DEV_CERT_INVALID, devRefused("the verification time 99999999999999 is out of this system's range"),
         Oracle::None},
        {"floor before the clock: the clock counts", "dev", root,
         with([&](VerifyPolicy& p) {
             intermediates(p);
             at(PolicyTime::FLOOR, T2023)(p);
         }),
         RC_OK, "", Oracle::Accepts},
        {"floor after the clock: the floor counts", "dev", root,
         with([&](VerifyPolicy& p) {
             p = revocation(bothCrls);
             at(PolicyTime::FLOOR, T2036)(p);
         }),
         RC_DEV_CERT_INVALID, devRefused("CRL has expired (depth 0, /CN=tessel developer)"), Oracle::Refuses},
        // Types the CA's own key verifies, and the plain layout: the key's length only.
        {"type 1, 3072-bit CA key, 3072 bits", "type 1 by the root", root, strength(3072), RC_OK, "", Oracle::None},
        {"type 1, 3072-bit CA key, 4096 bits", "type 1 by the root", root, strength(4096), RC_DEV_CERT_INVALID,
         "CA certificate refused: 3072-bit RSA key, fewer than the policy's 4096 bits, ca_cert_path : " + root + "\n",
         Oracle::None},
        // The CA certificate whose key verifies meets the policy's time, CRLs and files.
        {"type 1, the CA certificate covered by its CRL", "type 1 by the root", root, revocation({pki("root.crl")}),
         RC_OK, "", Oracle::None},
        {"type 1, no CRL of the CA certificate", "type 1 by the root", root, revocation({pki("int.crl")}),
         RC_DEV_CERT_INVALID,
         "CA certificate refused: unable to get certificate CRL (depth 0, /CN=tessel test root A), ca_cert_path : " +
             root + "\n",
         Oracle::None},
        {"type 1, before the CA certificate's validity", "type 1 by the root", root,
         with(at(PolicyTime::FIXED, T2023)), RC_DEV_CERT_INVALID,
         "CA certificate refused: certificate is not yet valid (depth 0, /CN=tessel test root A), ca_cert_path : " +
             root + "\n",
         Oracle::None},
        {"type 1, a CRL file without a CRL", "type 1 by the root", root, revocation({root}), RC_DEV_CERT_INVALID,
         "CA certificate refused: the CRL file " + root + " holds no CRL, ca_cert_path : " + root + "\n",
         Oracle::None},
        {"plain layout, 2048 bits", "plain 2048", fixture("rsa2048.pub"), strength(2048), RC_OK, "", Oracle::None},
        {"plain layout, 1024-bit key, 2048 bits", "plain 1024", fixture("rsa1024.pub"), strength(2048),
         RC_SIGNATURE_INVALID,
         "public key refused: " + weakKey + ", key path : " + fixture("rsa1024.pub") + "\n", Oracle::None},
        {"plain layout, the chain options do not apply", "plain 1024", fixture("rsa1024.pub"), revocation({missing}),
         RC_OK, "", Oracle::None},
    };

    const Call calls[] = {
        {"in-memory", Engine::Memory, true}, {"streaming", Engine::Stream, true}, {"direct", Engine::Direct, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Package& package = packages.at(row.package);
        const bool plain = package.cert.empty();
        const std::string path = dir.file(row.package + ".pkg");
        if (row.oracle != Oracle::None) {
            EXPECT_EQ(row.oracle == Oracle::Accepts, opensslAccepts(dir, row, package)) << "openssl verify";
        }
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            Outcome got = verifyOnce(call, plain, path, row.trust, row.policy, imageOut, certOut);
            EXPECT_EQ(row.rc, got.rc);
            EXPECT_EQ(row.rc == RC_OK, got.imageWritten);
            if (row.rc == RC_OK) {
                EXPECT_EQ(imageBytes, got.image);
            }
            if (isDefault(row.policy)) {
                // The same engine's entry point without a policy, for every detail.
                const Call withoutPolicy{call.name, call.engine, false};
                EXPECT_TRUE(got == verifyOnce(withoutPolicy, plain, path, row.trust, row.policy, imageOut, certOut));
                continue;
            }
            Lines expected;
            if (call.engine == Engine::Stream) expected.push_back(AVAILABLE);
            if (!row.line.empty()) expected.push_back("tessel, " + std::string(verifyMethod(call.engine)) + ", " + row.line);
            EXPECT_EQ(expected, got.lines);
        }
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string("report, ") + call.name);
            VerificationRequest request;
            request.package = path;
            request.layout = plain ? PackageLayout::PLAIN : PackageLayout::CERTIFICATE;
            request.trust = row.trust;
            request.imageOut = imageOut;
            request.certOut = certOut;
            request.policy = row.policy;
            request.engine = kindOf(call.engine);
            VerificationReport report;
            EXPECT_EQ(row.rc, verifyPackage(request, &report)) << report.sentence;
            EXPECT_EQ(row.rc, report.result);
            if (row.oracle == Oracle::Accepts && row.rc == RC_OK && package.type == SIGN_TYPE_DEV)
                expectChainAsOpensslBuildsIt(dir, row, package, report);
        }
    }
}

// Each refusal names the rule that refused, as an enumerator, and the sentence
// words every rule as the caller asked: no caller reads the library's English
// to learn which rule it was.
TEST(Policy, EachRefusalNamesItsRuleAndTheCallersWordsForIt) {
    ScratchDir dir;
    const Bytes imageBytes = randomBytes(3000, 41);
    const std::string image = dir.file("image");
    writeFile(image, imageBytes);
    const std::string garbage = dir.file("garbage.pem"), missing = dir.file("missing.pem");
    writeFile(garbage, std::string("no certificate here\n"));
    const std::string devWithInt = concatenated(dir.file("dev-int.pem"), {pki("dev.pem"), pki("int.pem")});
    const std::string root = pki("root.pem"), ints = pki("int.pem");
    struct Row {
        const char* name;
        std::string cert, key;  // cert empty: the plain layout
        std::string trust;
        std::function<void(VerifyPolicy&)> set;
        int rc;
        PolicyRule rule;
        std::vector<PolicyRule> worded;  // rules whose words the sentence holds
    };
    const std::vector<Row> rows = {
        {"key too short", pki("weak.pem"), pki("weak.key"), root, [&](VerifyPolicy& p) { p.intermediates = {ints}; p.minRsaBits = 2048; },
         RC_DEV_CERT_INVALID, PolicyRule::MIN_RSA_BITS, {PolicyRule::MIN_RSA_BITS}},
        {"plain key too short", "", fixture("rsa1024.key"), fixture("rsa1024.pub"), [](VerifyPolicy& p) { p.minRsaBits = 2048; },
         RC_SIGNATURE_INVALID, PolicyRule::MIN_RSA_BITS, {PolicyRule::MIN_RSA_BITS}},
        {"not for code signing", pki("tls.pem"), pki("dev.key"), root, [&](VerifyPolicy& p) { p.intermediates = {ints}; p.codeSigning = true; },
         RC_DEV_CERT_INVALID, PolicyRule::CODE_SIGNING, {PolicyRule::CODE_SIGNING}},
        {"a CA as signer", pki("ca-signer.pem"), pki("dev.key"), root, [&](VerifyPolicy& p) { p.intermediates = {ints}; p.codeSigning = true; },
         RC_DEV_CERT_INVALID, PolicyRule::CODE_SIGNING, {PolicyRule::CODE_SIGNING}},
        {"signed with MD5", pki("md5.pem"), pki("dev.key"), root, [&](VerifyPolicy& p) { p.intermediates = {ints}; },
         RC_DEV_CERT_INVALID, PolicyRule::DIGEST, {}},
        {"no CRL of the developer's issuer", pki("dev.pem"), pki("dev.key"), root,
         [&](VerifyPolicy& p) { p.intermediates = {ints}; p.crls = {pki("root.crl")}; p.timeCheck = PolicyTime::FIXED; p.time = T2030; },
         RC_DEV_CERT_INVALID, PolicyRule::CRLS, {PolicyRule::CRLS}},
        {"revoked", pki("revoked.pem"), pki("dev.key"), root,
         [&](VerifyPolicy& p) { p.intermediates = {ints}; p.crls = {pki("root.crl"), pki("int.crl")}; p.timeCheck = PolicyTime::FIXED; p.time = T2030; },
         RC_DEV_CERT_INVALID, PolicyRule::CRLS, {}},
        {"an anchor file without a certificate", pki("dev.pem"), pki("dev.key"), root, [&](VerifyPolicy& p) { p.anchors = {garbage}; },
         RC_DEV_CERT_INVALID, PolicyRule::ANCHORS, {}},
        {"an intermediate file missing", pki("dev.pem"), pki("dev.key"), root, [&](VerifyPolicy& p) { p.intermediates = {missing}; },
         RC_DEV_CERT_INVALID, PolicyRule::INTERMEDIATES, {}},
        {"a CRL file without a CRL", pki("dev.pem"), pki("dev.key"), root, [&](VerifyPolicy& p) { p.intermediates = {ints}; p.crls = {garbage}; },
         RC_DEV_CERT_INVALID, PolicyRule::CRLS, {}},
        {"the package's intermediate unused", devWithInt, pki("dev.key"), root, [](VerifyPolicy& p) { p.timeCheck = PolicyTime::FIXED; p.time = T2030; },
         RC_DEV_CERT_INVALID, PolicyRule::NONE, {PolicyRule::ANCHORS, PolicyRule::INTERMEDIATES, PolicyRule::CHAIN_FROM_PACKAGE}},
        // Times a 32-bit time_t holds: the device's.
        {"expired at a fixed time", fixture("dev-expired.pem"), fixture("dev.key"), fixture("ca.pem"),
         [](VerifyPolicy& p) { p.timeCheck = PolicyTime::FIXED; p.time = T2030; },
         RC_DEV_CERT_INVALID, PolicyRule::NONE, {PolicyRule::TIME}},
        {"expired before a floor time", fixture("dev-expired.pem"), fixture("dev.key"), fixture("ca.pem"),
         [](VerifyPolicy& p) { p.timeCheck = PolicyTime::FLOOR; p.time = T2030; },
         RC_DEV_CERT_INVALID, PolicyRule::NONE, {PolicyRule::TIME}},
        {"a time this system cannot hold", pki("dev.pem"), pki("dev.key"), root,
         [](VerifyPolicy& p) { p.timeCheck = PolicyTime::FIXED; p.time = INT64_MAX; },
         RC_DEV_CERT_INVALID, PolicyRule::TIME, {}},
    };
    auto wordsFor = [](PolicyRule rule) { return "<rule " + std::to_string(static_cast<uint32_t>(rule)) + ">"; };
    for (const Row& row : rows) {
        const bool plain = row.cert.empty();
        const std::string pkg = dir.file("rule.pkg");
        DigitalSign signer;
        ASSERT_EQ(RC_OK, plain ? signer.sign(image, pkg, row.key, SIGN_TYPE_1)
                               : signer.sign(image, pkg, row.key, row.cert, SIGN_TYPE_DEV))
            << row.name;
        for (EngineKind engine : {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT}) {
            SCOPED_TRACE(std::string(row.name) + ", engine " + std::to_string(static_cast<uint32_t>(engine)));
            VerificationRequest request;
            request.package = pkg;
            request.layout = plain ? PackageLayout::PLAIN : PackageLayout::CERTIFICATE;
            request.trust = row.trust;
            request.engine = engine;
            row.set(request.policy);
            VerificationReport standard;
            EXPECT_EQ(row.rc, verifyPackage(request, &standard)) << standard.sentence;
            EXPECT_EQ(row.rule, standard.rule) << standard.sentence;
            request.ruleWords = wordsFor;
            VerificationReport worded;
            EXPECT_EQ(row.rc, verifyPackage(request, &worded)) << worded.sentence;
            EXPECT_EQ(row.rule, worded.rule);
            EXPECT_EQ(standard.decidedBy, worded.decidedBy);
            for (PolicyRule rule : row.worded) {
                EXPECT_NE(std::string::npos, worded.sentence.find(wordsFor(rule))) << worded.sentence;
                EXPECT_EQ(std::string::npos, standard.sentence.find(wordsFor(rule))) << standard.sentence;
            }
            if (row.worded.empty()) {
                EXPECT_EQ(standard.sentence, worded.sentence);
            }
        }
    }
}

}  // namespace
