// The developer-certificate chain verifier: trust comes from the files given
// to init alone, only the first certificate of a file counts, and every
// failure has its line (or none) as documented.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;
using Paths = std::vector<std::string>;

std::string initFailed(const std::string& path) {
    return fmt("tessel, VerifyDCChain::init, loadCertfile false, cert path : %s.\n", path.c_str());
}
std::string verifyFailed(const std::string& path) {
    return fmt("tessel, VerifyDCChain::verify, loadCertfile failed, certFile : %s.\n", path.c_str());
}

std::string commonName(X509* cert) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
}

std::string concatenated(const ScratchDir& dir, const std::string& name, const Paths& parts) {
    Bytes all;
    for (const std::string& p : parts) {
        Bytes b = readFile(fixture(p));
        all.insert(all.end(), b.begin(), b.end());
    }
    writeFile(dir.file(name), all);
    return dir.file(name);
}

TEST(Chain, VerifiesAgainstTheTrustedCertificatesOnly) {
    ScratchDir dir;
    writeFile(dir.file("garbage.pem"), randomBytes(700, 31));
    const std::string missing = dir.file("missing.pem");
    const std::string ca2ThenCa = concatenated(dir, "ca2-ca.pem", {"ca2.pem", "ca.pem"});
    const std::string caThenCa2 = concatenated(dir, "ca-ca2.pem", {"ca.pem", "ca2.pem"});
    const std::string devThenSelf = concatenated(dir, "dev-self.pem", {"dev.pem", "self-signed.pem"});
    struct Row {
        std::string name;
        Paths trusted;
        std::string cert;
        bool ok;
        Lines lines;
    };
    const std::vector<Row> rows = {
        {"issued by the CA", {fixture("ca.pem")}, fixture("dev.pem"), true, {}},
        {"EC key issued by the CA", {fixture("ca.pem")}, fixture("dev-ec.pem"), true, {}},
        {"issued by another CA", {fixture("ca.pem")}, fixture("dev2.pem"), false, {}},
        {"self-signed, not trusted", {fixture("ca.pem")}, fixture("self-signed.pem"), false, {}},
        {"expired", {fixture("ca.pem")}, fixture("dev-expired.pem"), false, {}},
        {"not yet valid", {fixture("ca.pem")}, fixture("dev-premature.pem"), false, {}},
        {"issuer without the CA constraint", {fixture("noca.pem")}, fixture("dev-of-noca.pem"), false, {}},
        {"either of two trusted files", {fixture("ca2.pem"), fixture("ca.pem")}, fixture("dev.pem"), true, {}},
        {"missing trusted file, then a valid one", {missing, fixture("ca.pem")}, fixture("dev.pem"), true,
         {initFailed(missing)}},
        {"non-PEM trusted file, then a valid one", {dir.file("garbage.pem"), fixture("ca.pem")}, fixture("dev.pem"),
         true, {initFailed(dir.file("garbage.pem"))}},
        {"no trusted file", {}, fixture("dev.pem"), false, {}},
        {"only unreadable trusted files", {missing, dir.file("garbage.pem")}, fixture("dev.pem"), false,
         {initFailed(missing), initFailed(dir.file("garbage.pem"))}},
        {"trusted file: only its first certificate counts", {ca2ThenCa}, fixture("dev.pem"), false, {}},
        {"trusted file: its first certificate counts", {ca2ThenCa}, fixture("dev2.pem"), true, {}},
        {"trusted file: the second is ignored", {caThenCa2}, fixture("dev2.pem"), false, {}},
        {"certificate file: only its first counts", {fixture("ca.pem")}, fixture("two-certs.pem"), false, {}},
        {"certificate file: its first counts", {fixture("ca.pem")}, devThenSelf, true, {}},
        {"certificate missing", {fixture("ca.pem")}, missing, false, {verifyFailed(missing)}},
        {"certificate not PEM", {fixture("ca.pem")}, dir.file("garbage.pem"), false,
         {verifyFailed(dir.file("garbage.pem"))}},
        {"certificate is a key", {fixture("ca.pem")}, fixture("dev.key"), false, {verifyFailed(fixture("dev.key"))}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        VerifyDCChain chain;
        chain.init(row.trusted);
        EXPECT_EQ(row.ok, chain.verify(row.cert));
        EXPECT_EQ(row.lines, log.lines());
        // The certificate in hand gets the answer its file gets.
        X509* cert = chain.loadCertfile(row.cert);
        if (cert != nullptr) {
            log.clear();
            EXPECT_EQ(row.ok, chain.verifyCertificate(cert));
            EXPECT_EQ(Lines{}, log.lines());
            X509_free(cert);
        }
    }
    LogCapture log;
    VerifyDCChain chain;
    chain.init({fixture("ca.pem")});
    EXPECT_FALSE(chain.verifyCertificate(nullptr));
    EXPECT_EQ(Lines{"tessel, VerifyDCChain::verify, loadCertfile failed.\n"}, log.lines());
}

// The sentence a signer gets before it signs, held against openssl verify for
// whether the certificate chains at all.
TEST(Chain, TheProblemOfADeveloperCertificateIsNamedBeforeSigning) {
    struct Row {
        const char* cert;
        const char* ca;
        std::string problem;  // what the sentence says after the label; empty: none
    };
    const Row rows[] = {
        {"dev.pem", "ca.pem", ""},
        {"dev2.pem", "ca.pem", " is issued by CN=tessel second CA, not by the CA's CN=tessel test CA (" + fixture("ca.pem") + ")"},
        {"dev-expired.pem", "ca.pem", " expired on 2001-01-01T00:00:00Z"},
        {"dev-premature.pem", "ca.pem", " is not valid before 2090-01-01T00:00:00Z while this machine's clock says "},
        {"dev-ec.pem", "ca.pem", " holds an EC key; packages are signed with RSA keys only"},
        {"dev-of-noca.pem", "noca.pem",
         " does not chain to " + fixture("noca.pem") + ": its signature, or the CA certificate's fitness to issue it, does not hold"},
    };
    VerifyDCChain loader;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cert);
        X509* cert = loader.loadCertfile(fixture(row.cert));
        X509* ca = loader.loadCertfile(fixture(row.ca));
        ASSERT_NE(nullptr, cert);
        ASSERT_NE(nullptr, ca);
        LogCapture log;
        std::string problem = "unset";
        EXPECT_EQ(RC_OK, developerCertificateProblem(cert, "the developer certificate D", ca, fixture(row.ca), problem));
        EXPECT_EQ(Lines{}, log.lines());
        if (row.problem.empty()) {
            EXPECT_EQ("", problem);
        } else {
            EXPECT_EQ(0u, problem.rfind("the developer certificate D" + row.problem, 0)) << problem;
        }
        // An EC developer certificate chains; it is its key that cannot sign.
        const bool chainProblem = !row.problem.empty() && row.problem.find("RSA keys only") == std::string::npos;
        const bool opensslChains = run("openssl verify -CAfile " + shellQuote(fixture(row.ca)) + " " +
                                       shellQuote(fixture(row.cert)) + " >/dev/null 2>&1") == 0;
        EXPECT_EQ(opensslChains, !chainProblem);
        X509_free(cert);
        X509_free(ca);
    }
    std::string problem;
    EXPECT_EQ(RC_OPEN_FAILED, developerCertificateProblem(nullptr, "x", nullptr, "ca", problem));
}

TEST(Chain, VerifyWithoutInit) {
    ScratchDir dir;
    LogCapture log;
    {
        VerifyDCChain chain;
        EXPECT_FALSE(chain.verify(fixture("dev.pem")));
    }
    EXPECT_EQ(Lines{"tessel, VerifyDCChain::verify, loadCertfile failed.\n"}, log.lines());
    // The certificate under test is loaded first: a missing one is named.
    log.clear();
    {
        VerifyDCChain chain;
        EXPECT_FALSE(chain.verify(dir.file("missing")));
    }
    EXPECT_EQ(Lines{verifyFailed(dir.file("missing"))}, log.lines());
}

TEST(Chain, RepeatedVerifyKeepsTheTrustedList) {
    LogCapture log;
    VerifyDCChain chain;
    chain.init({fixture("ca.pem")});
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(chain.verify(fixture("dev.pem")));
        EXPECT_FALSE(chain.verify(fixture("dev2.pem")));
    }
    // A second init replaces the list.
    chain.init({fixture("ca2.pem")});
    EXPECT_FALSE(chain.verify(fixture("dev.pem")));
    EXPECT_TRUE(chain.verify(fixture("dev2.pem")));
    EXPECT_EQ(Lines{}, log.lines());
}

TEST(Chain, LoadCertfileReturnsTheFirstCertificateSilently) {
    ScratchDir dir;
    LogCapture log;
    VerifyDCChain chain;
    X509* dev = chain.loadCertfile(fixture("dev.pem"));
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ("tessel developer", commonName(dev));
    X509_free(dev);
    X509* first = chain.loadCertfile(fixture("two-certs.pem"));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("tessel self-signed developer", commonName(first));
    X509_free(first);
    EXPECT_EQ(nullptr, chain.loadCertfile(dir.file("missing")));
    EXPECT_EQ(nullptr, chain.loadCertfile(fixture("dev.key")));
    EXPECT_EQ(Lines{}, log.lines());
}

// Each verifier releases what init loaded; the leak checker of a sanitized
// build sees any certificate left behind.
// Destruction releases everything init loaded: scripts/leak-check runs this
// binary under valgrind, where one verifier shows a leak as well as many.
TEST(Chain, VerifierReleasesWhatInitLoaded) {
    LogCapture log;
    VerifyDCChain chain;
    chain.init({fixture("ca.pem"), fixture("ca2.pem"), fixture("two-certs.pem")});
    EXPECT_TRUE(chain.verify(fixture("dev.pem")));
    EXPECT_EQ(Lines{}, log.lines());
}

}  // namespace
