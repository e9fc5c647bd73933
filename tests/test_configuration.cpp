// The library reads no OpenSSL configuration: under a configuration that
// leaves the process's default context with the base provider alone (no
// digest, no RSA), signing and verifying give exactly the results and bytes
// they give without it.  The configured run is this binary again, started
// with OPENSSL_CONF set, so that the configuration is read as the process
// starts, as it would be for any program that uses the library.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "tessel.h"

using namespace testing_support;

namespace {

const char* const OUT_VARIABLE = "TESSEL_CONFIGURATION_OUT";
const char* const SIGNED_VARIABLE = "TESSEL_CONFIGURATION_SIGNED";

// Signs in both engines and layouts into `dir`, which holds `image`, and
// verifies the packages signed in `signedDir`: one line per call with its
// result, and the packages themselves.
std::string results(const std::string& dir, const std::string& signedDir) {
    const std::string image = dir + "/image", imageOut = dir + "/image.out", certOut = dir + "/cert.out";
    VerifyPolicy policy;
    policy.minRsaBits = 2048;
    policy.codeSigning = true;
    std::string lines;
    auto record = [&lines](const std::string& what, int rc) { lines += what + ": " + std::to_string(rc) + "\n"; };
    for (Engine e : ENGINES) {
        for (Layout l : LAYOUTS) {
            const bool plain = l == Layout::Plain;
            const std::string call = name(e, l), pkg = signedDir + "/" + call + ".pkg";
            record(call + ", sign",
                   signWith(e, l, image, dir + "/" + call + ".pkg", fixture(plain ? "rsa2048.key" : "dev.key"),
                            fixture("dev.pem"), plain ? SIGN_TYPE_1 : SIGN_TYPE_DEV));
            record(call + ", verify",
                   verifyWith(e, l, pkg, fixture(plain ? "rsa2048.pub" : "ca.pem"), imageOut, certOut));
            record(call + ", verify with another key",
                   verifyWith(e, l, pkg, fixture(plain ? "ca.pub" : "ca2.pem"), imageOut, certOut));
            DigitalSign engine;
            const std::string trust = fixture(plain ? "rsa2048.pub" : "ca.pem");
            int rc = 0;
            if (e == Engine::Memory)
                rc = plain ? engine.verifyWithPolicy(pkg, trust, imageOut, policy)
                           : engine.verifyWithPolicy(pkg, trust, imageOut, certOut, policy);
            else
                rc = plain ? engine.verifyFromBufferWithPolicy(pkg, trust, imageOut, policy)
                           : engine.verifyFromBufferWithPolicy(pkg, trust, imageOut, certOut, policy);
            record(call + ", verify under a policy", rc);
        }
    }
    return lines;
}

// Starts this binary on the child case with OPENSSL_CONF at `config`; its
// exit status, or -1 when it could not be started.
int runConfigured(const std::string& config, const std::string& dir, const std::string& signedDir) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setenv("OPENSSL_CONF", config.c_str(), 1);
        ::setenv(OUT_VARIABLE, dir.c_str(), 1);
        ::setenv(SIGNED_VARIABLE, signedDir.c_str(), 1);
        const std::string log = dir + "/child.log";
        if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(125);
        char filter[] = "--gtest_filter=ConfigurationChild.*", disabled[] = "--gtest_also_run_disabled_tests";
        char* argv[] = {self, filter, disabled, nullptr};
        ::execv(self, argv);
        ::_exit(125);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

}  // namespace

TEST(Configuration, ASystemConfigurationChangesNoResult) {
    ScratchDir plainRun, configured;
    const Bytes image = randomBytes(5000, 29);
    writeFile(plainRun.file("image"), image);
    writeFile(configured.file("image"), image);
    const std::string config = configured.file("openssl.cnf");
    writeFile(config, std::string("openssl_conf = openssl_init\n"
                                  "[openssl_init]\nproviders = provider_sect\n"
                                  "[provider_sect]\nbase = base_sect\n"
                                  "[base_sect]\nactivate = 1\n"));
    const std::string expected = results(plainRun.path(), plainRun.path());
    // The run without the configuration is the sound one.
    for (const char* good : {", sign: 0\n", ", verify: 0\n", ", verify under a policy: 0\n"})
        EXPECT_EQ(4u, [&] {
            size_t count = 0;
            for (size_t at = expected.find(good); at != std::string::npos; at = expected.find(good, at + 1)) ++count;
            return count;
        }()) << expected;

    // Under user-mode emulation the kernel may find no way to run this
    // binary again, or start it without the emulator's loader: then the
    // configured case never begins.
    const int status = runConfigured(config, configured.path(), plainRun.path());
    if (status < 0 || !exists(configured.file("started"))) GTEST_SKIP() << "this binary cannot start itself here";
    EXPECT_EQ(0, status) << std::string(readFile(configured.file("child.log")).begin(),
                                        readFile(configured.file("child.log")).end());
    const Bytes got = readFile(configured.file("results"));
    EXPECT_EQ(expected, std::string(got.begin(), got.end()));
    for (Engine e : ENGINES)
        for (Layout l : LAYOUTS) {
            SCOPED_TRACE(name(e, l));
            const std::string pkg = configured.path() + "/" + name(e, l) + ".pkg";
            ASSERT_TRUE(exists(pkg));
            EXPECT_EQ(readFile(plainRun.path() + "/" + name(e, l) + ".pkg"), readFile(pkg));
        }
}

// The configured run itself, started by the case above only.
TEST(ConfigurationChild, DISABLED_SignsAndVerifies) {
    const char* dir = std::getenv(OUT_VARIABLE);
    const char* signedDir = std::getenv(SIGNED_VARIABLE);
    if (dir == nullptr || signedDir == nullptr) GTEST_SKIP() << "started by Configuration.ASystemConfigurationChangesNoResult only";
    writeFile(std::string(dir) + "/started", std::string());
    // The configuration took: the process's own context has no SHA-1.
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EXPECT_EQ(nullptr, sha1);
    EVP_MD_free(sha1);
    writeFile(std::string(dir) + "/results", results(dir, signedDir));
}
