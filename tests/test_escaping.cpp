// File names and certificate names that hold control characters reach every
// reader of the library escaped, C-style: the log hook, the datagrams on the
// system log's socket, the report's sentence.  A name
// without control characters gives the lines it always gave.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"
#include "tessel_c.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

// A name that, printed raw, would end the line and forge the next one, and
// clear the screen on a terminal.
const std::string kHostile = "fw\ntessel, DirectEngine::verify, RC_OK\x1b[2J";
const std::string kHostileEscaped = "fw\\ntessel, DirectEngine::verify, RC_OK\\x1b[2J";

bool hasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

struct HookRecord {
    std::mutex m;
    Lines lines;
};

void recordLine(void* context, const char* line) {
    auto* record = static_cast<HookRecord*>(context);
    std::lock_guard<std::mutex> lock(record->m);
    record->lines.push_back(line);
}

// The hook set for the scope, the system log kept as well.
class HookInPlace {
public:
    explicit HookInPlace(bool viaC = false) {
        if (viaC)
            tessel_set_log_hook(recordLine, &record_, 1);
        else
            setLogHook(recordLine, &record_, true);
    }
    ~HookInPlace() { setLogHook(nullptr, nullptr, false); }
    Lines lines() {
        std::lock_guard<std::mutex> lock(record_.m);
        return record_.lines;
    }

private:
    HookRecord record_;
};

Lines withoutLineEnds(Lines lines) {
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\n') l.pop_back();
    return lines;
}

const EngineKind kEngines[] = {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT};

const char* engineName(EngineKind e) {
    return e == EngineKind::MEMORY ? "in-memory" : e == EngineKind::STREAM ? "streaming" : "direct";
}

// A developer certificate issued by the test CA whose subject holds a line
// end and an escape sequence.
std::string hostileDeveloperCertificate(const ScratchDir& dir) {
    const std::string out = dir.file("hostile-dev.pem");
    const std::string subject = "/CN=evil\ntessel, DigitalSign::verify, forged\x1b[2J";
    const int rc = run("openssl req -new -utf8 -key " + shellQuote(fixture("dev.key")) + " -subj " +
                       shellQuote(subject) + " 2>/dev/null | openssl x509 -req -CA " + shellQuote(fixture("ca.pem")) +
                       " -CAkey " + shellQuote(fixture("ca.key")) + " -set_serial 77 -days 3650 -out " +
                       shellQuote(out) + " 2>/dev/null");
    return rc == 0 ? out : std::string();
}

VerificationRequest plainRequest(const std::string& package, EngineKind engine) {
    VerificationRequest request;
    request.package = package;
    request.trust = fixture("dev.pub");
    request.engine = engine;
    return request;
}

TEST(ResultNames, EveryCodeHasItsNameInBothInterfaces) {
    const std::pair<int, const char*> codes[] = {
        {RC_OK, "RC_OK"},
        {RC_OPEN_FAILED, "RC_OPEN_FAILED"},
        {RC_READ_FAILED, "RC_READ_FAILED"},
        {RC_WRITE_FAILED, "RC_WRITE_FAILED"},
        {RC_NO_MEMORY, "RC_NO_MEMORY"},
        {RC_BAD_MAGIC, "RC_BAD_MAGIC"},
        {RC_VERSION_TOO_NEW, "RC_VERSION_TOO_NEW"},
        {RC_OUT_OF_BOUNDS, "RC_OUT_OF_BOUNDS"},
        {RC_BAD_CHECKSUM, "RC_BAD_CHECKSUM"},
        {RC_SIGN_FAILED, "RC_SIGN_FAILED"},
        {RC_DEV_CERT_INVALID, "RC_DEV_CERT_INVALID"},
        {RC_SIGNATURE_INVALID, "RC_SIGNATURE_INVALID"},
        {1, "unknown result"},
        {-1, "unknown result"},
        {13, "unknown result"},
    };
    for (const auto& [code, name] : codes) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(name, resultName(code));
        EXPECT_STREQ(name, tessel_result_name(code));
        EXPECT_STREQ(resultDescription(code), tessel_result_description(code));
    }
    EXPECT_STREQ("the signature does not match the image", resultDescription(RC_SIGNATURE_INVALID));
    EXPECT_STREQ("the library returned a result it does not document", resultDescription(1));
}

TEST(Escaping, ControlCharactersBecomeCEscapesAndCleanTextStays) {
    const std::pair<std::string, std::string> rows[] = {
        {"fw.pkg", "fw.pkg"},
        {"a\nb", "a\\nb"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},              // UTF-8 stays
        {"latin\xe9", "latin\\xe9"},                  // not UTF-8
        {"c1\xc2\x9b" "31m", "c1\\u{009b}31m"},         // CSI as a C1 control
        {"bidi\xe2\x80\xae", "bidi\\u{202e}"},          // right-to-left override
        {"back\\slash", "back\\slash"},
        {"a\\nb", "a\\nb"},                           // an escaped text is left as it is
    };
    for (const auto& [raw, escaped] : rows) {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(escaped, escapeText(raw));
        EXPECT_EQ(escaped, escapeText(escapeText(raw)));
    }
}

// The hook receives each line the system log receives, without its line end;
// a hostile name arrives escaped there and in the report's sentence, in every
// engine, through the C++ and the C hook alike.
TEST(Escaping, HostileFileNamesReachTheHookTheLogAndTheReportEscaped) {
    ScratchDir dir;
    for (bool viaC : {false, true}) {
        for (EngineKind engine : kEngines) {
            for (const std::string& name : {std::string("missing.pkg"), kHostile}) {
                SCOPED_TRACE(std::string(engineName(engine)) + (viaC ? ", C hook, " : ", C++ hook, ") + escapeText(name));
                LogCapture log;
                HookInPlace hook(viaC);
                VerificationReport report;
                EXPECT_EQ(RC_OPEN_FAILED, verifyPackage(plainRequest(dir.file(name), engine), &report));
                const Lines systemLog = log.lines();
                ASSERT_FALSE(systemLog.empty());
                EXPECT_EQ(withoutLineEnds(systemLog), hook.lines());
                bool named = false;
                for (const std::string& line : systemLog) {
                    EXPECT_FALSE(hasControl(line.substr(0, line.size() - 1))) << line;
                    EXPECT_EQ('\n', line.back());
                    named = named || line.find(dir.file(escapeText(name))) != std::string::npos;
                }
                EXPECT_TRUE(named) << systemLog.front();
                EXPECT_FALSE(hasControl(report.sentence)) << report.sentence;
                EXPECT_NE(std::string::npos, report.sentence.find(dir.file(escapeText(name)))) << report.sentence;
            }
        }
    }
    EXPECT_EQ(kHostileEscaped, escapeText(kHostile));
}

// The signing report's sentence names the output: escaped there too, in
// every engine, as is the check after signing's sentence it carries.
TEST(Escaping, HostileOutputNamesReachTheSigningReportEscaped) {
    ScratchDir dir;
    const std::string image = dir.file("image");
    writeFile(image, randomBytes(2000, 3));
    for (EngineKind engine : kEngines) {
        SCOPED_TRACE(engineName(engine));
        const std::string output = dir.file(kHostile + "-" + engineName(engine) + ".pkg");
        SigningRequest request;
        request.image = image;
        request.key = fixture("dev.key");
        request.output = output;
        request.engine = engine;
        request.verifyAfterSigning = true;
        request.publicKey = fixture("dev.pub");
        SigningReport report;
        ASSERT_EQ(RC_OK, signPackage(request, &report)) << report.sentence;
        EXPECT_FALSE(hasControl(report.sentence)) << report.sentence;
        EXPECT_NE(std::string::npos, report.sentence.find(escapeText(output))) << report.sentence;
        EXPECT_TRUE(report.checked);
        EXPECT_FALSE(hasControl(report.check.sentence)) << report.check.sentence;
        EXPECT_NE(std::string::npos, report.check.sentence.find(escapeText(output))) << report.check.sentence;
    }
}

// Without a hook, or after it is taken away, the lines go to the system log
// alone; with systemLogToo false, to the hook alone.
TEST(Escaping, TheHookRoutesLinesAsAsked) {
    ScratchDir dir;
    const VerificationRequest request = plainRequest(dir.file("missing.pkg"), EngineKind::MEMORY);
    HookRecord record;
    {
        LogCapture log;
        setLogHook(recordLine, &record, false);
        EXPECT_EQ(RC_OPEN_FAILED, verifyPackage(request, nullptr));
        setLogHook(nullptr, nullptr, false);
        EXPECT_EQ(Lines{}, log.lines());
        EXPECT_FALSE(record.lines.empty());
    }
    const size_t seen = record.lines.size();
    LogCapture log;
    EXPECT_EQ(RC_OPEN_FAILED, verifyPackage(request, nullptr));
    EXPECT_FALSE(log.lines().empty());
    EXPECT_EQ(seen, record.lines.size());
}

// A developer certificate whose subject would forge a line: the sentence, the
// chain's facts and the policy's log line all carry it escaped.
TEST(Escaping, HostileCertificateSubjectsReachReportsAndLinesEscaped) {
    ScratchDir dir;
    const std::string cert = hostileDeveloperCertificate(dir);
    ASSERT_FALSE(cert.empty()) << "openssl could not issue the certificate";
    const Bytes image = randomBytes(4000, 31);
    const std::string pkg = dir.file("hostile-subject.pkg");
    writeFile(pkg, certLayoutContainer(SIGN_TYPE_DEV, readFile(cert), image, fixture("dev.key")));
    const std::string subjectEscaped = "CN=evil\\ntessel\\, DigitalSign::verify\\, forged\\x1b[2J";
    for (EngineKind engine : kEngines) {
        SCOPED_TRACE(engineName(engine));
        VerificationRequest request;
        request.package = pkg;
        request.layout = PackageLayout::CERTIFICATE;
        request.trust = fixture("ca.pem");
        request.engine = engine;
        VerificationReport report;
        ASSERT_EQ(RC_OK, verifyPackage(request, &report)) << report.sentence;
        EXPECT_FALSE(hasControl(report.sentence)) << report.sentence;
        EXPECT_NE(std::string::npos, report.sentence.find(subjectEscaped)) << report.sentence;
        // The record keeps the certificate's own name, for a caller to escape.
        ASSERT_FALSE(report.chain.empty());
        EXPECT_EQ(subjectEscaped, escapeText(report.chain.front().subject));
        EXPECT_TRUE(hasControl(report.chain.front().subject));

        // Refused under a policy that trusts another root: the line names it
        // (in OpenSSL's one-line form, escaped all the same).
        request.trust = fixture("ca2.pem");
        request.policy.minRsaBits = 1024;
        LogCapture log;
        EXPECT_EQ(RC_DEV_CERT_INVALID, verifyPackage(request, &report));
        EXPECT_FALSE(hasControl(report.sentence)) << report.sentence;
        bool named = false;
        for (const std::string& line : log.lines()) {
            EXPECT_FALSE(hasControl(line.substr(0, line.size() - 1))) << line;
            named = named || line.find("CN=evil") != std::string::npos;
        }
        EXPECT_TRUE(named) << testing::PrintToString(log.lines());
    }
    PackageInspection inspection;
    ASSERT_EQ(RC_OK, inspectPackage(pkg, inspection));
    ASSERT_EQ(1u, inspection.certificates.size());
    EXPECT_EQ(subjectEscaped, escapeText(inspection.certificates[0].subject));
}

// The datagrams themselves: in a private mount namespace, a socket bound
// where syslog writes receives one datagram per line, each a single line
// whose hostile file name or certificate subject is escaped.
TEST(Escaping, TheSystemLogSocketReceivesOneEscapedLinePerDatagram) {
    ScratchDir dir;
    const std::string package = dir.file(kHostile + ".pkg");
    const std::string cert = hostileDeveloperCertificate(dir);
    ASSERT_FALSE(cert.empty()) << "openssl could not issue the certificate";
    const std::string subjectPackage = dir.file("hostile-subject.pkg");
    writeFile(subjectPackage, certLayoutContainer(SIGN_TYPE_DEV, readFile(cert), randomBytes(900, 5), fixture("dev.key")));
    VerificationRequest bySubject;
    bySubject.package = subjectPackage;
    bySubject.layout = PackageLayout::CERTIFICATE;
    bySubject.trust = fixture("ca2.pem");  // refused under a policy: the line names the subject
    bySubject.policy.minRsaBits = 1024;
    const Report got = runInChild([&]() -> Report {
        if (::unshare(CLONE_NEWNS) != 0) return skipReport("no private mount namespace");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tessel-log", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
            return skipReport("cannot mount a /dev of its own");
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return skipReport("cannot bind /dev/log");
        forwardToSystemLog(true);
        Report r;
        for (EngineKind engine : kEngines) {
            r.push_back(std::to_string(verifyPackage(plainRequest(package, engine), nullptr)));
        }
        r.push_back(std::to_string(verifyPackage(bySubject, nullptr)));
        forwardToSystemLog(false);
        char datagram[8192];
        ssize_t n;
        while ((n = ::recv(sock, datagram, sizeof datagram, MSG_DONTWAIT)) > 0)
            r.emplace_back(datagram, static_cast<size_t>(n));
        return r;
    });
    if (skipped(got)) GTEST_SKIP() << got[1];
    ASSERT_GE(got.size(), 5u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::to_string(RC_OPEN_FAILED), got[i]);
    EXPECT_EQ(std::to_string(RC_DEV_CERT_INVALID), got[3]);
    size_t named = 0, subjects = 0;
    for (size_t i = 4; i < got.size(); ++i) {
        const std::string& datagram = got[i];
        SCOPED_TRACE(escapeText(datagram));
        EXPECT_EQ(0u, datagram.rfind("<", 0));  // "<PRI>TIMESTAMP TAG: MESSAGE"
        const size_t start = datagram.find("tessel, ");
        ASSERT_NE(std::string::npos, start);
        std::string message = datagram.substr(start);
        if (!message.empty() && message.back() == '\n') message.pop_back();
        EXPECT_FALSE(hasControl(message));
        if (message.find(escapeText(package)) != std::string::npos) ++named;
        if (message.find("CN=evil") != std::string::npos) ++subjects;
    }
    EXPECT_GE(named, 3u);  // every engine's open failure names the package
    EXPECT_EQ(1u, subjects);
}

}  // namespace
