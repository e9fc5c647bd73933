// Many threads at once, in one process, signing and verifying with both
// engines, and verifying with the direct one: several verify the same packages and sign into the same
// directory.  Each call must succeed with the right bytes, and no temporary
// file may remain.  Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/files.h"
#include "support/log_capture.h"
#include "tessel.h"

using namespace testing_support;

namespace {

constexpr int THREADS = 30;
constexpr int ROUNDS = 3;

struct Shared {
    std::string image, plainPackage, certPackage, outDir;
    Bytes imageBytes, certBytes, plainBytes, certLayoutBytes;
};

// One call of a role; false (with a reason) when it fails or writes other bytes.
using Role = std::function<bool(const Shared&, const std::string& out, std::string& why)>;

bool same(const std::string& path, const Bytes& expected, std::string& why) {
    if (exists(path) && readFile(path) == expected) return true;
    why = path + " does not hold the expected bytes";
    return false;
}

bool ok(int rc, const char* what, std::string& why) {
    if (rc == RC_OK) return true;
    why = std::string(what) + " returned " + std::to_string(rc);
    return false;
}

const std::string PLAIN_KEY = fixture("rsa2048.key");
const std::string PLAIN_PUB = fixture("rsa2048.pub");
const std::string DEV_KEY = fixture("dev.key");
const std::string DEV_CERT = fixture("dev.pem");
const std::string CA_CERT = fixture("ca.pem");

struct NamedRole {
    const char* name;
    bool streaming;
    Role run;
};

const NamedRole ROLES[] = {
    {"stream-sign", true,
     [](const Shared& s, const std::string& out, std::string& why) {
         return ok(signUsbDeploy(s.image, PLAIN_KEY, SIGN_TYPE_1, out), "signUsbDeploy", why) &&
                same(out, s.plainBytes, why);
     }},
    {"memory-sign", false,
     [](const Shared& s, const std::string& out, std::string& why) {
         DigitalSign engine;
         return ok(engine.sign(s.image, out, PLAIN_KEY, SIGN_TYPE_1), "sign", why) && same(out, s.plainBytes, why);
     }},
    {"stream-verify", true,
     [](const Shared& s, const std::string& out, std::string& why) {
         return ok(verifyUsbDeploy(s.plainPackage, out, PLAIN_PUB), "verifyUsbDeploy", why) &&
                same(out, s.imageBytes, why);
     }},
    {"memory-verify", false,
     [](const Shared& s, const std::string& out, std::string& why) {
         DigitalSign engine;
         return ok(engine.verify(s.plainPackage, PLAIN_PUB, out), "verify", why) && same(out, s.imageBytes, why);
     }},
    {"stream-sign-cert", true,
     [](const Shared& s, const std::string& out, std::string& why) {
         DigitalSign engine;
         return ok(engine.signFromBuffer(s.image, out, DEV_KEY, DEV_CERT, SIGN_TYPE_DEV), "signFromBuffer", why) &&
                same(out, s.certLayoutBytes, why);
     }},
    {"memory-sign-cert", false,
     [](const Shared& s, const std::string& out, std::string& why) {
         return ok(signPackage(s.image, DEV_CERT, DEV_KEY, SIGN_TYPE_DEV, out), "signPackage", why) &&
                same(out, s.certLayoutBytes, why);
     }},
    {"stream-verify-cert", true,
     [](const Shared& s, const std::string& out, std::string& why) {
         DigitalSign engine;
         return ok(engine.verifyFromBuffer(s.certPackage, CA_CERT, out, out + ".cert"), "verifyFromBuffer", why) &&
                same(out, s.imageBytes, why) && same(out + ".cert", s.certBytes, why);
     }},
    {"memory-verify-cert", false,
     [](const Shared& s, const std::string& out, std::string& why) {
         return ok(verifyPackage(s.certPackage, out, out + ".cert", CA_CERT), "verifyPackage", why) &&
                same(out, s.imageBytes, why) && same(out + ".cert", s.certBytes, why);
     }},
    {"direct-verify", false,
     [](const Shared& s, const std::string& out, std::string& why) {
         VerificationRequest r;
         r.package = s.plainPackage;
         r.trust = PLAIN_PUB;
         r.imageOut = out;
         r.engine = EngineKind::DIRECT;
         return ok(verifyPackage(r, nullptr), "verifyPackage, direct", why) && same(out, s.imageBytes, why);
     }},
    {"direct-verify-cert", false,
     [](const Shared& s, const std::string& out, std::string& why) {
         VerificationRequest r;
         r.package = s.certPackage;
         r.layout = PackageLayout::CERTIFICATE;
         r.trust = CA_CERT;
         r.imageOut = out;
         r.certOut = out + ".cert";
         r.engine = EngineKind::DIRECT;
         return ok(verifyPackage(r, nullptr), "verifyPackage, direct", why) && same(out, s.imageBytes, why) &&
                same(out + ".cert", s.certBytes, why);
     }},
};
constexpr int ROLE_COUNT = sizeof ROLES / sizeof ROLES[0];

}  // namespace

TEST(Concurrency, ManyThreadsSignAndVerifyWithBothEnginesAtOnce) {
    static_assert(THREADS >= 16 && THREADS % ROLE_COUNT == 0, "every role runs in several threads");
    ScratchDir in, out;
    Shared s;
    s.image = in.file("image");
    s.plainPackage = in.file("plain.pkg");
    s.certPackage = in.file("cert.pkg");
    s.imageBytes = randomBytes(3 * STREAM_CHUNK_SIZE + 7, 99);  // several chunks
    s.certBytes = readFile(DEV_CERT);
    writeFile(s.image, s.imageBytes);
    {
        DigitalSign engine;
        ASSERT_EQ(RC_OK, engine.sign(s.image, s.plainPackage, PLAIN_KEY, SIGN_TYPE_1));
        ASSERT_EQ(RC_OK, engine.sign(s.image, s.certPackage, DEV_KEY, DEV_CERT, SIGN_TYPE_DEV));
    }
    s.plainBytes = readFile(s.plainPackage);
    s.certLayoutBytes = readFile(s.certPackage);

    LogCapture log;
    std::atomic<int> waiting{THREADS};
    std::vector<std::vector<std::string>> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const NamedRole& role = ROLES[t % ROLE_COUNT];
            const std::string output = out.file(std::string(role.name) + "-" + std::to_string(t));
            // All threads start their first call together.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int round = 0; round < ROUNDS; ++round) {
                std::string why;
                if (!role.run(s, output, why)) failures[t].push_back(std::string(role.name) + ": " + why);
            }
        });
    }
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(std::vector<std::string>{}, failures[t]) << "thread " << t;
    }
    // Only the outputs remain: no temporary or staged name beside an output or
    // a package.
    std::vector<std::string> expected;
    for (int t = 0; t < THREADS; ++t) {
        std::string base = std::string(ROLES[t % ROLE_COUNT].name) + "-" + std::to_string(t);
        expected.push_back(base);
        if (base.find("verify-cert") != std::string::npos) expected.push_back(base + ".cert");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, out.entries());
    EXPECT_EQ((std::vector<std::string>{"cert.pkg", "image", "plain.pkg"}), in.entries());

    // Each streaming call logged its one line, and nothing else was logged.
    int streamingCalls = 0;
    for (int t = 0; t < THREADS; ++t) streamingCalls += ROLES[t % ROLE_COUNT].streaming ? ROUNDS : 0;
    EXPECT_EQ(std::vector<std::string>(static_cast<size_t>(streamingCalls),
                                       "tessel, Buffer::isAvailable, tmpFile_: 1, buf_: 1\n"),
              log.lines());
}

namespace {

std::atomic<long> hookedLines{0};

void countLine(void*, const char* line) {
    if (std::string(line).rfind("tessel, ", 0) == 0) hookedLines.fetch_add(1);
}

}  // namespace

// The log route changes while other threads log: every line reaches the
// system log or the hook whole, and the route is read and changed under its
// lock (ThreadSanitizer watches this one too).
TEST(Concurrency, TheLogHookChangesWhileThreadsLog) {
    ScratchDir dir;
    constexpr int LOGGERS = 8, CALLS = 200;
    // How many lines one call logs, before the threads start.
    VerificationRequest one;
    one.package = dir.file("missing.pkg");
    one.trust = PLAIN_KEY;
    long perCall = 0;
    {
        LogCapture single;
        EXPECT_EQ(RC_OPEN_FAILED, verifyPackage(one, nullptr));
        perCall = static_cast<long>(single.lines().size());
    }
    ASSERT_GT(perCall, 0);
    std::atomic<bool> done{false};
    LogCapture log;
    hookedLines = 0;
    std::thread switcher([&] {
        for (bool on = true; !done.load(); on = !on) setLogHook(on ? countLine : nullptr, nullptr, false);
        setLogHook(nullptr, nullptr, false);
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < LOGGERS; ++t) {
        loggers.emplace_back([&, t] {
            VerificationRequest request;
            request.package = dir.file("missing-" + std::to_string(t) + "\n.pkg");
            request.trust = PLAIN_KEY;
            for (int i = 0; i < CALLS; ++i) EXPECT_EQ(RC_OPEN_FAILED, verifyPackage(request, nullptr));
        });
    }
    for (std::thread& th : loggers) th.join();
    done = true;
    switcher.join();
    // Each call logs the same number of lines, wherever they went.
    const std::vector<std::string> logged = log.lines();
    EXPECT_EQ(long(LOGGERS) * CALLS * perCall, static_cast<long>(logged.size()) + hookedLines.load());
    EXPECT_GT(hookedLines.load(), 0);
    for (const std::string& line : logged) EXPECT_EQ(std::string::npos, line.substr(0, line.size() - 1).find('\n'));
}
