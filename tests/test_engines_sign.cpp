// Signing failures in every engine, one table: each row gives the in-memory,
// the streaming and the direct engine's code and exact lines side by side, so
// that where they differ (the isAvailable line, the class a primitive belongs
// to, the file staged beside the output) shows at a glance.  Every failure
// leaves the directory as it was, whether an output was there before or not:
// no staged file either.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

struct Args {
    std::string image, key, cert, output;
};

// A scratch directory with an image, a key, a certificate, and an output that
// holds old content; failures must leave it exactly so.
struct Scene {
    ScratchDir dir;
    Args args;
    Scene() {
        writeFile(dir.file("image"), randomBytes(300, 5));
        writeFile(dir.file("output"), std::string("old content"));
        args = Args{dir.file("image"), fixture("rsa2048.key"), fixture("dev.pem"), dir.file("output")};
    }
};

// What one engine gives for a row: its code and every line it logs, with
// {image}, {cert}, {key} and {output} standing for the paths of the call.
struct Outcome {
    int rc;
    Lines lines;
};

struct Row {
    std::string name;
    std::vector<Layout> layouts;
    std::function<void(Scene&)> arrange;
    Outcome memory;
    std::optional<Outcome> stream;  // none: not a case for this engine (the row says why)
    std::optional<Outcome> direct;
};

enum class Column { Memory, Stream, Direct };
constexpr Column COLUMNS[] = {Column::Memory, Column::Stream, Column::Direct};

std::optional<Outcome> outcomeIn(const Row& row, Column c) {
    if (c == Column::Memory) return row.memory;
    return c == Column::Stream ? row.stream : row.direct;
}

const char* name(Column c) { return c == Column::Direct ? "direct" : name(c == Column::Memory ? Engine::Memory : Engine::Stream); }

const std::vector<Layout> BOTH{Layout::Plain, Layout::Cert};
const std::vector<Layout> CERT{Layout::Cert};

Lines expand(Lines lines, const Args& a) {
    return substituted(std::move(lines),
                       {{"{image}", a.image}, {"{key}", a.key}, {"{cert}", a.cert}, {"{output}", a.output}});
}

void makeSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ::close(fd);
}

// A sparse file of `size` bytes named `name` in the scene.
std::string sparse(Scene& s, const std::string& name, uint64_t size) {
    makeSparse(s.dir.file(name), size);
    return s.dir.file(name);
}

// Nothing new in the directory, no temporary name, the output as it was.
void expectUntouched(const Scene& s, const std::vector<std::string>& before, bool outputBefore) {
    const std::string& output = s.args.output;
    EXPECT_EQ(before, s.dir.entries());
    EXPECT_FALSE(exists(tmpNameFor(output)));
    EXPECT_EQ(std::vector<std::string>{}, stagedBeside(output));
    struct stat st;
    if (::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_TRUE(outputBefore);
        EXPECT_EQ(Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}), readFile(output));
    }
}

// The plain layout carries type 1, the certificate layout the developer type.
int sign(Column c, Layout layout, const Args& a) {
    const SignType type = layout == Layout::Plain ? SIGN_TYPE_1 : SIGN_TYPE_DEV;
    if (c == Column::Direct) return signDirectly(layout, a.image, a.output, a.key, a.cert, type);
    return signWith(c == Column::Memory ? Engine::Memory : Engine::Stream, layout, a.image, a.output, a.key, a.cert,
                    type);
}

// Each call runs in a child whose files cannot grow past a few pages: a
// size check that let an oversized input through fails as a write there, in
// place of filling the disk.
constexpr rlim_t FILE_LIMIT = 65536;

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        for (Layout layout : row.layouts) {
            for (Column engine : COLUMNS) {
                const std::optional<Outcome> want = outcomeIn(row, engine);
                if (!want) continue;
                for (bool outputBefore : {true, false}) {
                    SCOPED_TRACE(row.name + ", " + name(engine) + ", " + name(layout) +
                                 (outputBefore ? ", an output before" : ", no output before"));
                    Scene s;
                    if (!outputBefore) ::unlink(s.args.output.c_str());
                    row.arrange(s);
                    const std::vector<std::string> before = s.dir.entries();
                    Report r = runInChild([&] {
                        if (!limitFileSize(FILE_LIMIT)) return skipReport("setrlimit failed");
                        LogCapture log;
                        Report out{std::to_string(sign(engine, layout, s.args))};
                        for (const std::string& line : log.lines()) out.push_back(line);
                        return out;
                    });
                    if (skipped(r)) GTEST_SKIP() << r[1];
                    Report expected{std::to_string(want->rc)};
                    for (const std::string& line : expand(want->lines, s.args)) expected.push_back(line);
                    EXPECT_EQ(expected, r);
                    expectUntouched(s, before, outputBefore);
                }
            }
        }
    }
}

const std::string PREPARE = "tessel, DigitalSign::sign, prepareSign failed.\n";
const std::string MEMORY_SIGNING = "tessel, DigitalSign::sign, Image signing failed.\n";
const std::string STREAM_SIGNING = "tessel, DigitalSign::signFromBuffer, Image signing failed.\n";
const std::string MEMORY_PEM = "tessel, DigitalSign::signImg, error PEM_read_RSAPrivateKey\n";
const std::string STREAM_PEM = "tessel, Buffer::signImg, error PEM_read_RSAPrivateKey\n";
const std::string MEMORY_TOO_BIG = "tessel, DigitalSign::signPrepare, size out of bounds.\n";
const std::string STREAM_TOO_BIG = "tessel, DigitalSign::signFromBuffer, size out of bounds.\n";
const std::string DIRECT_SIGNING = "tessel, DirectEngine::sign, Image signing failed.\n";
const std::string DIRECT_PEM = "tessel, DirectEngine::signImg, error PEM_read_RSAPrivateKey\n";
const std::string DIRECT_TOO_BIG = "tessel, DirectEngine::sign, size out of bounds.\n";
const std::string DIRECT_CANNOT_OPEN_OUTPUT = "tessel, DirectEngine::sign, can not open {output}\n";

Outcome memoryCannotOpen(const std::string& what) {
    return {RC_OPEN_FAILED, {"tessel, DigitalSign::signPrepare, can not open " + what + "\n", PREPARE}};
}
Outcome streamCannotOpen(const std::string& what) {
    return {RC_OPEN_FAILED, {AVAILABLE, "tessel, DigitalSign::signFromBuffer, can not open " + what + "\n"}};
}
// A read that fails: the store's own line, then the operation's.
Outcome memoryReadFailed(const std::string& what) {
    return {RC_READ_FAILED,
            {"tessel, DigitalSign::readFileToBuf, fread failure, file : " + what + "\n",
             "tessel, DigitalSign::sign, loadFileToBuf failed, file : " + what + "\n"}};
}
Outcome streamReadFailed(const std::string& what) {
    return {RC_READ_FAILED,
            {AVAILABLE, "tessel, Buffer::readFileToBuf, fread failure, file : " + what + "\n",
             "tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : " + what + "\n"}};
}
// An input that yields fewer bytes than its size said: the operation's line alone.
Outcome memoryCutShort(const std::string& what) {
    return {RC_READ_FAILED, {"tessel, DigitalSign::sign, loadFileToBuf failed, file : " + what + "\n"}};
}
Outcome streamCutShort(const std::string& what) {
    return {RC_READ_FAILED, {AVAILABLE, "tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : " + what + "\n"}};
}

// The direct engine opens each input once, where the others measure it: its
// lines name no helper of theirs.
Outcome directCannotOpen(const std::string& what) {
    return {RC_OPEN_FAILED, {"tessel, DirectEngine::sign, can not open " + what + "\n"}};
}
Outcome directOpenFailed(const std::string& what) {
    return {RC_OPEN_FAILED,
            {"tessel, DirectEngine::sign, can not open " + what + "\n",
             "tessel, DirectEngine::sign, loadFileToBuf failed, file : " + what + "\n"}};
}
Outcome directReadFailed(const std::string& what) {
    return {RC_READ_FAILED,
            {"tessel, DirectEngine::sign, fread failure, file : " + what + "\n",
             "tessel, DirectEngine::sign, loadFileToBuf failed, file : " + what + "\n"}};
}
Outcome directCutShort(const std::string& what) {
    return {RC_READ_FAILED, {"tessel, DirectEngine::sign, loadFileToBuf failed, file : " + what + "\n"}};
}

// ------------------------------------------------------------- the inputs

TEST(EnginesSign, MissingAndUnreadableInputs) {
    runRows({
        {"the image is missing", BOTH, [](Scene& s) { s.args.image = s.dir.file("missing"); },
         memoryCannotOpen("{image}"), streamCannotOpen("{image}"), directCannotOpen("{image}")},
        {"the certificate is missing", CERT, [](Scene& s) { s.args.cert = s.dir.file("missing"); },
         memoryCannotOpen("{cert}"), streamCannotOpen("{cert}"), directCannotOpen("{cert}")},
        {"image and certificate are missing: the image is named", CERT,
         [](Scene& s) {
             s.args.image = s.dir.file("missing-image");
             s.args.cert = s.dir.file("missing-cert");
         },
         memoryCannotOpen("{image}"), streamCannotOpen("{image}"), directCannotOpen("{image}")},
        {"the image cannot be opened (a socket)", BOTH,
         [](Scene& s) { makeSocket(s.args.image = s.dir.file("socket")); },
         Outcome{RC_OPEN_FAILED,
                 {"tessel, DigitalSign::readFileToBuf, can not open {image}\n",
                  "tessel, DigitalSign::sign, loadFileToBuf failed, file : {image}\n"}},
         Outcome{RC_OPEN_FAILED,
                 {AVAILABLE, "tessel, Buffer::readFileToBuf, can not open {image}\n",
                  "tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : {image}\n"}},
         directOpenFailed("{image}")},
        {"the certificate cannot be opened (a socket)", CERT,
         [](Scene& s) { makeSocket(s.args.cert = s.dir.file("socket")); },
         Outcome{RC_OPEN_FAILED,
                 {"tessel, DigitalSign::readFileToBuf, can not open {cert}\n",
                  "tessel, DigitalSign::sign, loadFileToBuf failed, file : {cert}\n"}},
         Outcome{RC_OPEN_FAILED,
                 {AVAILABLE, "tessel, Buffer::readFileToBuf, can not open {cert}\n",
                  "tessel, DigitalSign::signFromBuffer, loadFileToBuf failed, file : {cert}\n"}},
         directOpenFailed("{cert}")},
        {"the image is a directory", BOTH,
         [](Scene& s) { ::mkdir((s.args.image = s.dir.file("adir")).c_str(), 0700); }, memoryReadFailed("{image}"),
         streamReadFailed("{image}"), directReadFailed("{image}")},
        {"the certificate is a directory", CERT,
         [](Scene& s) { ::mkdir((s.args.cert = s.dir.file("adir")).c_str(), 0700); }, memoryReadFailed("{cert}"),
         streamReadFailed("{cert}"), directReadFailed("{cert}")},
    });
}

// An input whose size by stat is not what a read yields: the length word
// already decided would lie.  The in-memory engine's store tells a read that
// goes on past the size; the streaming engine's copy tells either way at its
// step, whatever passed through the checksum and the digest meanwhile.
TEST(EnginesSign, AnInputThatIsNotTheSizeItWasIsRefused) {
    const std::string grows = "/proc/self/status";
    const std::string shrinks = shortSysFile();
    if (!exists(grows) || shrinks.empty()) GTEST_SKIP() << "needs /proc and a short /sys attribute";
    runRows({
        {"the image grows", BOTH, [&](Scene& s) { s.args.image = grows; }, memoryReadFailed("{image}"),
         streamCutShort("{image}"), directCutShort("{image}")},
        {"the image shrinks", BOTH, [&](Scene& s) { s.args.image = shrinks; }, memoryCutShort("{image}"),
         streamCutShort("{image}"), directCutShort("{image}")},
        {"the certificate grows", CERT, [&](Scene& s) { s.args.cert = grows; }, memoryReadFailed("{cert}"),
         streamCutShort("{cert}"), directCutShort("{cert}")},
        {"the certificate shrinks", CERT, [&](Scene& s) { s.args.cert = shrinks; }, memoryCutShort("{cert}"),
         streamCutShort("{cert}"), directCutShort("{cert}")},
    });
}

// Inputs beyond the container limit of 2^31 bytes are refused before a byte
// is read or written.
TEST(EnginesSign, InputsBeyondTheContainerLimitAreRefused) {
    const Outcome memory{RC_OUT_OF_BOUNDS, {MEMORY_TOO_BIG, PREPARE}};
    const Outcome stream{RC_OUT_OF_BOUNDS, {AVAILABLE, STREAM_TOO_BIG}};
    const Outcome direct{RC_OUT_OF_BOUNDS, {DIRECT_TOO_BIG}};
    const uint64_t certSize = readFile(fixture("dev.pem")).size();
    runRows({
        {"an image of 5 GiB", BOTH, [](Scene& s) { s.args.image = sparse(s, "huge", 5ull << 30); }, memory, stream, direct},
        {"an image of 4 GiB and 3 bytes", BOTH,
         [](Scene& s) { s.args.image = sparse(s, "huge", (1ull << 32) + 3); }, memory, stream, direct},
        {"an image of 2 GiB less 4120 bytes: the plain container's limit, past the other's", BOTH,
         [](Scene& s) { s.args.image = sparse(s, "limit", (1ull << 31) - 4120); }, memory, stream, direct},
        {"an image that makes the certificate container reach 2^31 bytes", CERT,
         [&](Scene& s) { s.args.image = sparse(s, "limit", (1ull << 31) - 4124 - certSize); }, memory, stream, direct},
        {"image and certificate summing past 2 GiB", CERT,
         [](Scene& s) { s.args.image = s.args.cert = sparse(s, "half", 1ull << 30); }, memory, stream, direct},
        {"a certificate of 2 GiB", CERT, [](Scene& s) { s.args.cert = sparse(s, "cert", 1ull << 31); }, memory,
         stream, direct},
    });
}

// -------------------------------------------------------------- the key

TEST(EnginesSign, KeysThatCannotSign) {
    runRows({
        {"the key is missing", BOTH, [](Scene& s) { s.args.key = s.dir.file("missing"); },
         {RC_SIGN_FAILED, {"tessel, DigitalSign::signImg, error fopen {key}\n", MEMORY_SIGNING}},
         Outcome{RC_SIGN_FAILED, {AVAILABLE, "tessel, Buffer::signImg, error fopen {key}\n", STREAM_SIGNING}},
         Outcome{RC_SIGN_FAILED, {"tessel, DirectEngine::signImg, error fopen {key}\n", DIRECT_SIGNING}}},
        {"the key file holds a public key", BOTH, [](Scene& s) { s.args.key = fixture("rsa2048.pub"); },
         {RC_SIGN_FAILED, {MEMORY_PEM, MEMORY_SIGNING}}, Outcome{RC_SIGN_FAILED, {AVAILABLE, STREAM_PEM, STREAM_SIGNING}},
         Outcome{RC_SIGN_FAILED, {DIRECT_PEM, DIRECT_SIGNING}}},
        {"the key file holds a certificate", BOTH, [](Scene& s) { s.args.key = fixture("dev.pem"); },
         {RC_SIGN_FAILED, {MEMORY_PEM, MEMORY_SIGNING}}, Outcome{RC_SIGN_FAILED, {AVAILABLE, STREAM_PEM, STREAM_SIGNING}},
         Outcome{RC_SIGN_FAILED, {DIRECT_PEM, DIRECT_SIGNING}}},
        {"the key is not RSA", BOTH, [](Scene& s) { s.args.key = fixture("ec.key"); },
         {RC_SIGN_FAILED, {MEMORY_PEM, MEMORY_SIGNING}}, Outcome{RC_SIGN_FAILED, {AVAILABLE, STREAM_PEM, STREAM_SIGNING}},
         Outcome{RC_SIGN_FAILED, {DIRECT_PEM, DIRECT_SIGNING}}},
        {"the key is encrypted", BOTH, [](Scene& s) { s.args.key = fixture("rsa2048-encrypted.key"); },
         {RC_SIGN_FAILED, {MEMORY_PEM, MEMORY_SIGNING}}, Outcome{RC_SIGN_FAILED, {AVAILABLE, STREAM_PEM, STREAM_SIGNING}},
         Outcome{RC_SIGN_FAILED, {DIRECT_PEM, DIRECT_SIGNING}}},
    });
}

// A certificate file that also holds a private key would publish the key in
// every package: refused once its bytes are in, before any output exists.
TEST(EnginesSign, ACertificateFileThatHoldsAPrivateKeyIsRefused) {
    auto holds = [](const std::string& engine) {
        return "tessel, " + engine + ", certificate file holds a private key, file : {cert}\n";
    };
    runRows({
        {"the certificate file holds the signing key after the certificate", CERT,
         [](Scene& s) {
             Bytes both = readFile(fixture("dev.pem"));
             const Bytes key = readFile(fixture("dev.key"));
             both.insert(both.end(), key.begin(), key.end());
             writeFile(s.args.cert = s.dir.file("cert-and-key.pem"), both);
         },
         {RC_SIGN_FAILED, {holds("DigitalSign::sign"), MEMORY_SIGNING}},
         Outcome{RC_SIGN_FAILED, {AVAILABLE, holds("DigitalSign::signFromBuffer"), STREAM_SIGNING}},
         Outcome{RC_SIGN_FAILED, {holds("DirectEngine::sign"), DIRECT_SIGNING}}},
    });
}

// ------------------------------------------------------------- the output

// The streaming engine stages the container beside the output first: where
// no file can be created, it stops right after its first line.  The direct
// engine stages its file there too, and replaces only a regular file or a
// link (the link itself, never what it names: test_direct_sign has that
// row): a directory or a device at the output is refused before a byte is
// read.
TEST(EnginesSign, OutputsThatCannotBeWritten) {
    const Outcome memoryWrite{RC_WRITE_FAILED,
                              {"tessel, DigitalSign::writeBufToFile, fwrite content failed.\n",
                               "tessel, DigitalSign::sign, writeBufToFile failed.\n"}};
    runRows({
        {"the output's directory does not exist", BOTH, [](Scene& s) { s.args.output = s.dir.file("none/output"); },
         {RC_OPEN_FAILED,
          {"tessel, DigitalSign::writeBufToFile, can not open {output}\n",
           "tessel, DigitalSign::sign, writeBufToFile failed.\n"}},
         Outcome{RC_OPEN_FAILED, {NO_TMP_FILE}},
         Outcome{RC_OPEN_FAILED, {"tessel, DirectEngine::sign, can not create the staging file beside {output}\n"}}},
        {"the output cannot be opened (a directory)", BOTH,
         [](Scene& s) { ::mkdir((s.args.output = s.dir.file("outdir")).c_str(), 0700); },
         {RC_OPEN_FAILED,
          {"tessel, DigitalSign::writeBufToFile, can not open {output}\n",
           "tessel, DigitalSign::sign, writeBufToFile failed.\n"}},
         Outcome{RC_OPEN_FAILED,
                 {AVAILABLE, "tessel, Buffer::writeBufToFile, can not open {output}\n",
                  "tessel, DigitalSign::signFromBuffer, writeBufToFile failed.\n"}},
         Outcome{RC_OPEN_FAILED, {DIRECT_CANNOT_OPEN_OUTPUT}}},
        // A container of a few hundred bytes stays in stdio's buffer: only
        // the flush and the close can tell that it was not stored.
        {"the output's device is full (a link to /dev/full)", BOTH,
         [](Scene& s) { ::symlink("/dev/full", (s.args.output = s.dir.file("full")).c_str()); }, memoryWrite,
         Outcome{RC_WRITE_FAILED,
                 {AVAILABLE, "tessel, Buffer::writeBufToFile, fwrite content failed.\n",
                  "tessel, DigitalSign::signFromBuffer, writeBufToFile failed.\n"}},
         std::nullopt},
        {"the output is /dev/full itself; the streaming engine would stage a file in /dev", BOTH,
         [](Scene& s) { s.args.output = "/dev/full"; }, memoryWrite, std::nullopt,
         Outcome{RC_OPEN_FAILED, {DIRECT_CANNOT_OPEN_OUTPUT}}},
    });
}

}  // namespace
