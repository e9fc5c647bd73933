// Faults that ordinary files cannot provoke, made in forked children so that
// the test process itself keeps its limits and mounts: allocations that fail
// (an address-space limit), files that stop growing (a file-size limit, a
// small tmpfs in a mount namespace of the child's own).  Every call fails
// with its code and lines, and whatever it leaves is a true prefix of what it
// was given: never other bytes.
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {

enum class Op { Sign, Verify };

struct Call {
    Engine engine;
    Layout layout;
    Op op;
};

std::string describe(const Call& c) {
    return std::string(name(c.engine)) + (c.op == Op::Sign ? " signing, " : " verification, ") + name(c.layout);
}

std::vector<Call> everyCall() {
    std::vector<Call> calls;
    for (Engine e : ENGINES)
        for (Layout l : LAYOUTS)
            for (Op o : {Op::Sign, Op::Verify}) calls.push_back(Call{e, l, o});
    return calls;
}

// The files of one call.  The container is signed once, without faults, by
// the in-memory signer (both engines write the same bytes): it is what every
// signer must write and what every verifier reads.
struct Scene {
    ScratchDir dir;
    Layout layout;
    Bytes image, cert, container;
    std::string imagePath = dir.file("image"), package = dir.file("package"), output = dir.file("output"),
                imageOut = dir.file("image.out"), certOut = dir.file("cert.out");

    Scene(Layout l, size_t imageSize) : layout(l), image(randomBytes(imageSize, 77)) {
        writeFile(imagePath, image);
        cert = readFile(fixture("dev.pem"));
        int rc = signWith(Engine::Memory, l, imagePath, package, key(), fixture("dev.pem"), type());
        if (rc != RC_OK) throw std::runtime_error("cannot sign the scene's container");
        container = readFile(package);
    }

    SignType type() const { return layout == Layout::Plain ? SIGN_TYPE_1 : SIGN_TYPE_DEV; }
    std::string key() const { return fixture(layout == Layout::Plain ? "rsa2048.key" : "dev.key"); }
    std::string trust() const { return fixture(layout == Layout::Plain ? "rsa2048.pub" : "ca.pem"); }
    // The temporary name a streaming call of `op` uses from this thread.
    std::string tmpName(Op op) const { return tmpNameFor(op == Op::Sign ? output : package); }

    void removeOutputs() const {
        for (const std::string& p : {output, imageOut, certOut}) ::unlink(p.c_str());
    }

    int run(const Call& c) const {
        if (c.op == Op::Sign) return signWith(c.engine, c.layout, imagePath, output, key(), fixture("dev.pem"), type());
        return verifyWith(c.engine, c.layout, package, trust(), imageOut, certOut);
    }

    // The largest file the call writes: the container for a signer and for
    // the streaming verifier's temporary copy, the larger payload otherwise.
    size_t largestFile(const Call& c) const {
        if (c.op == Op::Sign || c.engine == Engine::Stream) return container.size();
        return layout == Layout::Plain ? image.size() : std::max(image.size(), cert.size());
    }
};

// A file's bytes, or "absent".
struct Left {
    bool present = false;
    Bytes bytes;
};

Left leftAt(const std::string& path) {
    Left l;
    if (exists(path)) {
        l.present = true;
        l.bytes = readFile(path);
    }
    return l;
}

bool isPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Runs the call in a child under `limit` and reports its code, whether the
// temporary name was left behind, and its lines.
Report runLimited(const Scene& s, const Call& c, rlim_t limit) {
    return runInChild([&] {
        if (!limitFileSize(limit)) return skipReport("setrlimit failed");
        LogCapture log;
        int rc = s.run(c);
        Report out{std::to_string(rc), exists(s.tmpName(c.op)) ? "temporary name left" : ""};
        for (const std::string& line : log.lines()) out.push_back(line);
        return out;
    });
}

std::vector<std::string> linesOf(const Report& r) { return std::vector<std::string>(r.begin() + 2, r.end()); }

// --------------------------------------------------------- sanitizer checks

bool underValgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The address space this process maps now, in bytes (0 when unknown).
rlim_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

}  // namespace

// Every cut point of every file a call writes: whatever the size at which the
// file system stops the file, no call reports RC_OK unless all its files fit,
// and every file it leaves is a prefix of the true container or payload.
TEST(Faults, FilesThatStopGrowingNeverYieldAWrongFileOrRcOk) {
    const size_t stride = quickMode() ? 211 : 29;
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        Scene s(layout, 700);
        const size_t n = s.container.size();
        std::vector<rlim_t> limits;
        for (rlim_t l = 0; l <= 40; ++l) limits.push_back(l);
        for (rlim_t l = 41; l < n + stride; l += stride) limits.push_back(l);
        for (rlim_t l : {s.image.size() - 1, s.image.size(), s.cert.size() - 1, s.cert.size(), n - 5, n - 4, n - 1, n})
            limits.push_back(l);

        for (const Call& c : everyCall()) {
            if (c.layout != layout) continue;
            for (rlim_t limit : limits) {
                SCOPED_TRACE(describe(c) + ", files stop at " + std::to_string(limit) + " bytes");
                s.removeOutputs();
                Report r = runLimited(s, c, limit);
                if (skipped(r)) GTEST_SKIP() << r[1];
                ASSERT_GE(r.size(), 2u) << "the child sent no report";
                const bool fits = limit >= s.largestFile(c);
                EXPECT_EQ(fits, r[0] == std::to_string(RC_OK)) << "rc " << r[0];
                EXPECT_EQ("", r[1]);
                // Absent reads as empty: a prefix of anything.
                if (c.op == Op::Sign) {
                    Left out = leftAt(s.output);
                    EXPECT_TRUE(isPrefix(out.bytes, s.container)) << out.bytes.size() << " bytes";
                    EXPECT_TRUE(!fits || out.bytes == s.container);
                } else {
                    Left image = leftAt(s.imageOut), cert = leftAt(s.certOut);
                    EXPECT_TRUE(isPrefix(image.bytes, s.image)) << image.bytes.size() << " bytes";
                    EXPECT_TRUE(isPrefix(cert.bytes, s.cert)) << cert.bytes.size() << " bytes";
                    EXPECT_TRUE(!fits || image.bytes == s.image);
                    // The certificate is written whole before the image is started.
                    EXPECT_TRUE(!image.present || layout == Layout::Plain || cert.bytes == s.cert);
                }
            }
        }
        // The direct signer leaves no prefix at all: the whole container or
        // nothing, and never a staged file.
        for (rlim_t limit : limits) {
            SCOPED_TRACE(std::string("direct signing, ") + name(layout) + ", files stop at " + std::to_string(limit) +
                         " bytes");
            s.removeOutputs();
            Report r = runInChild([&] {
                if (!limitFileSize(limit)) return skipReport("setrlimit failed");
                const int rc = signDirectly(layout, s.imagePath, s.output, s.key(), fixture("dev.pem"), s.type());
                return Report{std::to_string(rc)};
            });
            if (skipped(r)) GTEST_SKIP() << r[1];
            const bool fits = limit >= n;
            EXPECT_EQ((Report{std::to_string(fits ? RC_OK : RC_WRITE_FAILED)}), r);
            EXPECT_EQ(fits, exists(s.output));
            EXPECT_TRUE(!fits || readFile(s.output) == s.container);
            EXPECT_EQ(std::vector<std::string>{}, stagedBeside(s.output));
        }
    }
}

// The rows a file-size limit reaches that ordinary files cannot: the
// streaming signer's first writes to its temporary file, the streaming
// verifier's copy of the package, and the in-memory engine's one write of
// each file, which stops part-way and leaves exactly the bytes that fitted.
TEST(Faults, RefusedWritesLogTheirLinesAndLeaveTruePrefixes) {
    const std::string memWrite = "tessel, DigitalSign::writeBufToFile, fwrite content failed.\n";
    struct Row {
        const char* name;
        Call call;
        size_t imageSize;
        std::function<rlim_t(const Scene&)> limit;
        int rc;
        std::vector<std::string> lines;
        // Bytes expected at the output (signing) or at the image and
        // certificate outputs (verification); -1 for absent.
        std::function<long(const Scene&, rlim_t)> output, imageOut, certOut;
    };
    auto absent = [](const Scene&, rlim_t) { return -1L; };
    auto upToLimit = [](const Scene&, rlim_t l) { return static_cast<long>(l); };
    auto wholeCert = [](const Scene& s, rlim_t) { return static_cast<long>(s.cert.size()); };
    auto half = [](size_t n) { return [n](const Scene&) { return static_cast<rlim_t>(n / 2); }; };
    auto halfContainer = [](const Scene& s) { return static_cast<rlim_t>(s.container.size() / 2); };
    auto at = [](rlim_t l) { return [l](const Scene&) { return l; }; };
    const std::string lengthWord = "tessel, Buffer::writeUint32ToBuf, fwrite content failed.\n";
    const std::string lengthLine = "tessel, DigitalSign::signFromBuffer, writeLengthToBuf failed.\n";
    const std::string headerWrite = "tessel, Buffer::writePackageHeaderToBuf, fwrite content failed.\n";
    const Row rows[] = {
        {"the header does not fit", {Engine::Stream, Layout::Plain, Op::Sign}, 3000, at(8), RC_WRITE_FAILED,
         {AVAILABLE, headerWrite}, absent, absent, absent},
        {"the header does not fit", {Engine::Stream, Layout::Cert, Op::Sign}, 3000, at(8), RC_WRITE_FAILED,
         {AVAILABLE, headerWrite}, absent, absent, absent},
        {"package_size does not fit", {Engine::Stream, Layout::Plain, Op::Sign}, 3000, at(18), RC_WRITE_FAILED,
         {AVAILABLE, lengthWord, lengthLine}, absent, absent, absent},
        {"cert_size does not fit", {Engine::Stream, Layout::Cert, Op::Sign}, 3000, at(18), RC_WRITE_FAILED,
         {AVAILABLE, lengthWord, lengthLine}, absent, absent, absent},
        {"the package does not fit in the temporary file", {Engine::Stream, Layout::Plain, Op::Verify}, 3000,
         halfContainer, RC_WRITE_FAILED, {AVAILABLE, "tessel, Buffer::readFileToBuf, fwrite content failed.\n"},
         absent, absent, absent},
        {"the package does not fit in the temporary file", {Engine::Stream, Layout::Cert, Op::Verify}, 3000,
         halfContainer, RC_WRITE_FAILED, {AVAILABLE, "tessel, Buffer::readFileToBuf, fwrite content failed.\n"},
         absent, absent, absent},
        // The pass over the copy has taken megabytes when the write fails.
        {"a large package does not fit in the temporary file", {Engine::Stream, Layout::Plain, Op::Verify},
         3 << 20, halfContainer, RC_WRITE_FAILED,
         {AVAILABLE, "tessel, Buffer::readFileToBuf, fwrite content failed.\n"}, absent, absent, absent},
        {"a large package does not fit in the temporary file", {Engine::Stream, Layout::Cert, Op::Verify},
         3 << 20, halfContainer, RC_WRITE_FAILED,
         {AVAILABLE, "tessel, Buffer::readFileToBuf, fwrite content failed.\n"}, absent, absent, absent},
        {"the container stops part-way", {Engine::Memory, Layout::Plain, Op::Sign}, 3000, halfContainer,
         RC_WRITE_FAILED, {memWrite, "tessel, DigitalSign::sign, writeBufToFile failed.\n"}, upToLimit, absent,
         absent},
        {"the container stops part-way", {Engine::Memory, Layout::Cert, Op::Sign}, 3000, halfContainer,
         RC_WRITE_FAILED, {memWrite, "tessel, DigitalSign::sign, writeBufToFile failed.\n"}, upToLimit, absent,
         absent},
        {"the image stops part-way", {Engine::Memory, Layout::Plain, Op::Verify}, 3000, half(3000),
         RC_WRITE_FAILED, {memWrite, "tessel, DigitalSign::verify, writeBufToFile failed.\n"}, absent, upToLimit,
         absent},
        {"the certificate stops part-way", {Engine::Memory, Layout::Cert, Op::Verify}, 3000, half(1000),
         RC_WRITE_FAILED, {memWrite, "tessel, DigitalSign::verify, writeBufToFile failed.\n"}, absent, absent,
         upToLimit},
        {"the image stops part-way after the whole certificate", {Engine::Memory, Layout::Cert, Op::Verify}, 3000,
         [](const Scene& s) { return static_cast<rlim_t>(s.cert.size() + 100); }, RC_WRITE_FAILED,
         {memWrite, "tessel, DigitalSign::verify, writeBufToFile failed.\n"}, absent, upToLimit, wholeCert},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + describe(row.call));
        Scene s(row.call.layout, row.imageSize);
        s.removeOutputs();
        const rlim_t limit = row.limit(s);
        Report r = runLimited(s, row.call, limit);
        if (skipped(r)) GTEST_SKIP() << r[1];
        ASSERT_GE(r.size(), 2u) << "the child sent no report";
        EXPECT_EQ(std::to_string(row.rc), r[0]);
        EXPECT_EQ("", r[1]);
        EXPECT_EQ(row.lines, linesOf(r));
        const std::pair<std::string, std::pair<long, const Bytes*>> expected[] = {
            {s.output, {row.output(s, limit), &s.container}},
            {s.imageOut, {row.imageOut(s, limit), &s.image}},
            {s.certOut, {row.certOut(s, limit), &s.cert}},
        };
        for (const auto& [path, want] : expected) {
            SCOPED_TRACE(path);
            Left got = leftAt(path);
            if (want.first < 0) {
                EXPECT_FALSE(got.present);
                continue;
            }
            ASSERT_TRUE(got.present);
            EXPECT_EQ(Bytes(want.second->begin(), want.second->begin() + want.first), got.bytes);
        }
    }
}

// A file system that runs out of room part-way through an output: the
// streaming signer's temporary copy fits, its output does not; the verifiers'
// payloads stop where the room ends.  The files live in a tmpfs that exists
// only in the child, which reports what they held.
TEST(Faults, AFullFileSystemStopsOutputsPartWay) {
    constexpr size_t ROOM = 32768;
    const std::string streamWrite = "tessel, Buffer::writeBufToFile, fwrite content failed.\n";
    const std::string memWrite = "tessel, DigitalSign::writeBufToFile, fwrite content failed.\n";
    struct Row {
        Call call;
        size_t imageSize;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        // 20 KiB containers: the temporary copy takes five of the eight pages.
        {{Engine::Stream, Layout::Plain, Op::Sign}, 20000,
         {AVAILABLE, streamWrite, "tessel, DigitalSign::signFromBuffer, writeBufToFile failed.\n"}},
        {{Engine::Stream, Layout::Cert, Op::Sign}, 19000,
         {AVAILABLE, streamWrite, "tessel, DigitalSign::signFromBuffer, writeBufToFile failed.\n"}},
        {{Engine::Memory, Layout::Plain, Op::Sign}, 40000, {memWrite, "tessel, DigitalSign::sign, writeBufToFile failed.\n"}},
        {{Engine::Memory, Layout::Cert, Op::Sign}, 40000, {memWrite, "tessel, DigitalSign::sign, writeBufToFile failed.\n"}},
        {{Engine::Stream, Layout::Plain, Op::Verify}, 40000,
         {AVAILABLE, streamWrite, "tessel, DigitalSign::verifyFromBuffer, writeBufToFile failed.\n"}},
        {{Engine::Stream, Layout::Cert, Op::Verify}, 40000,
         {AVAILABLE, streamWrite, "tessel, DigitalSign::verifyFromBuffer, writeBufToFile failed.\n"}},
        {{Engine::Memory, Layout::Plain, Op::Verify}, 40000,
         {memWrite, "tessel, DigitalSign::verify, writeBufToFile failed.\n"}},
        {{Engine::Memory, Layout::Cert, Op::Verify}, 40000,
         {memWrite, "tessel, DigitalSign::verify, writeBufToFile failed.\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row.call));
        Scene s(row.call.layout, row.imageSize);
        const std::string room = s.dir.file("room");
        ASSERT_EQ(0, ::mkdir(room.c_str(), 0700));
        // The signer's output, or the verifier's payloads, go to the small
        // file system; the package stays outside, and so does the streaming
        // verifier's copy of it.
        s.output = room + "/output";
        s.imageOut = room + "/image.out";
        s.certOut = room + "/cert.out";
        Report r = runInChild([&] {
            std::string why = mountSmallTmpfs(room, ROOM);
            if (!why.empty()) return skipReport(why);
            LogCapture log;
            int rc = s.run(row.call);
            Left out = leftAt(row.call.op == Op::Sign ? s.output : s.imageOut), cert = leftAt(s.certOut);
            Report rep{std::to_string(rc), exists(s.tmpName(row.call.op)) ? "temporary name left" : "",
                       out.present ? std::string(out.bytes.begin(), out.bytes.end()) : "(absent)",
                       cert.present ? std::string(cert.bytes.begin(), cert.bytes.end()) : "(absent)"};
            for (const std::string& line : log.lines()) rep.push_back(line);
            return rep;
        });
        if (skipped(r)) GTEST_SKIP() << "no tmpfs of a child's own here: " << r[1];
        ASSERT_GE(r.size(), 4u) << "the child sent no report";
        EXPECT_EQ(std::to_string(RC_WRITE_FAILED), r[0]);
        EXPECT_EQ("", r[1]);
        EXPECT_EQ(row.lines, std::vector<std::string>(r.begin() + 4, r.end()));
        const Bytes& whole = row.call.op == Op::Sign ? s.container : s.image;
        const Bytes part(r[2].begin(), r[2].end());
        EXPECT_GT(part.size(), 0u);
        EXPECT_LT(part.size(), whole.size());
        EXPECT_TRUE(isPrefix(part, whole)) << "the output holds bytes it was not given";
        if (row.call.op == Op::Verify && row.call.layout == Layout::Cert) {
            EXPECT_EQ(std::string(s.cert.begin(), s.cert.end()), r[3]);
        }
    }
}

// The direct signer's staged file meets the full file system part-way: the
// call is refused with the staging line, the output path keeps what it held
// (nothing, or the old file byte for byte), and no staged file is left.
TEST(Faults, AFullFileSystemRefusesDirectSigningAndLeavesNothing) {
    constexpr size_t ROOM = 32768;
    for (Layout layout : LAYOUTS) {
        for (bool outputBefore : {false, true}) {
            SCOPED_TRACE(std::string(name(layout)) + (outputBefore ? ", an output before" : ", no output before"));
            Scene s(layout, 40000);
            const std::string room = s.dir.file("room");
            ASSERT_EQ(0, ::mkdir(room.c_str(), 0700));
            s.output = room + "/output";
            Report r = runInChild([&] {
                std::string why = mountSmallTmpfs(room, ROOM);
                if (!why.empty()) return skipReport(why);
                if (outputBefore) writeFile(s.output, std::string("old content"));
                LogCapture log;
                const int rc = signDirectly(layout, s.imagePath, s.output, s.key(), fixture("dev.pem"), s.type());
                Left out = leftAt(s.output);
                Report rep{std::to_string(rc), out.present ? std::string(out.bytes.begin(), out.bytes.end()) : "(absent)"};
                for (const std::string& name : entriesOf(room)) rep.push_back("entry " + name);
                for (const std::string& line : log.lines()) rep.push_back(line);
                return rep;
            });
            if (skipped(r)) GTEST_SKIP() << "no tmpfs of a child's own here: " << r[1];
            Report expected{std::to_string(RC_WRITE_FAILED), outputBefore ? "old content" : "(absent)"};
            if (outputBefore) expected.push_back("entry output");
            expected.push_back("tessel, DirectEngine::sign, staging write failed, file : " + s.output + "\n");
            expected.push_back("tessel, DirectEngine::sign, loadFileToBuf failed, file : " + s.imagePath + "\n");
            EXPECT_EQ(expected, r);
        }
    }
}

// The in-memory engine's one allocation failing: a sparse 1 GiB input under
// an address-space limit that leaves room for everything but that block.
TEST(Faults, AnAllocationThatFailsIsNoMemoryAndWritesNothing) {
    if (SANITIZED || underValgrind())
        GTEST_SKIP() << "sanitizers and valgrind manage the address space themselves";
    ScratchDir dir;
    const std::string huge = dir.file("huge"), out = dir.file("out"), imageOut = dir.file("image.out"),
                      certOut = dir.file("cert.out");
    writeFile(huge, Bytes{});
    ASSERT_EQ(0, ::truncate(huge.c_str(), 1ll << 30));
    writeFile(out, std::string("previous"));
    const std::string signLines[] = {"tessel, DigitalSign::signPrepare, malloc failed.\n",
                                     "tessel, DigitalSign::sign, prepareSign failed.\n"};
    const std::string verifyLines[] = {"tessel, DigitalSign::verifyPrepare, malloc failed\n",
                                       "tessel, DigitalSign::verify, verifyPrepare failed.\n"};
    struct Row {
        const char* name;
        std::function<int(DigitalSign&)> call;
        const std::string* lines;
    } rows[] = {
        {"signing, plain layout",
         [&](DigitalSign& e) { return e.sign(huge, out, fixture("rsa2048.key"), SIGN_TYPE_1); }, signLines},
        {"signing, certificate layout",
         [&](DigitalSign& e) { return e.sign(huge, out, fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV); },
         signLines},
        {"verification, plain layout", [&](DigitalSign& e) { return e.verify(huge, fixture("rsa2048.pub"), imageOut); },
         verifyLines},
        {"verification, certificate layout",
         [&](DigitalSign& e) { return e.verify(huge, fixture("ca.pem"), imageOut, certOut); }, verifyLines},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Report r = runInChild([&] {
            rlim_t mapped = mappedBytes();
            if (mapped == 0) return skipReport("no VmSize in /proc/self/status");
            struct rlimit lim {mapped + (256u << 20), mapped + (256u << 20)};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) return skipReport("setrlimit failed");
            // qemu-user accepts the limit and ignores it (it would bind the emulator).
            struct rlimit now {};
            if (::getrlimit(RLIMIT_AS, &now) != 0 || now.rlim_cur != lim.rlim_cur)
                return skipReport("the address-space limit does not take here (emulated run?)");
            LogCapture log;
            DigitalSign engine;
            Report rep{std::to_string(row.call(engine))};
            for (const std::string& line : log.lines()) rep.push_back(line);
            return rep;
        });
        if (skipped(r)) GTEST_SKIP() << r[1];
        EXPECT_EQ((Report{std::to_string(RC_NO_MEMORY), row.lines[0], row.lines[1]}), r);
        EXPECT_EQ((std::vector<std::string>{"huge", "out"}), dir.entries());
        EXPECT_EQ(Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}), readFile(out));
    }
}

// ------------------------------------------------ fdopen that cannot allocate

namespace {

// Armed for one call on one thread: the next fdopen there fails as it does
// when its FILE cannot be allocated.
thread_local bool fdopenFails = false;

}  // namespace

// Stands before the C library's fdopen for the whole process, the library
// included; unarmed it is the C library's.
extern "C" FILE* fdopen(int fd, const char* mode) noexcept {
    using Fdopen = FILE* (*)(int, const char*);
    static const Fdopen real = reinterpret_cast<Fdopen>(::dlsym(RTLD_NEXT, "fdopen"));
    if (fdopenFails) {
        fdopenFails = false;
        errno = ENOMEM;
        return nullptr;
    }
    return real(fd, mode);
}

// The streaming engine's scratch file is created exclusively before it gets
// its FILE.  When the FILE cannot be allocated, the file goes with the
// failure: no temporary name is left behind, and the next call of the same
// thread, which uses the same name, succeeds.
TEST(Faults, AScratchFileWhoseStreamCannotBeMadeLeavesNoName) {
    ScratchDir dir;
    const std::string image = dir.file("image"), pkg = dir.file("fw.pkg"), out = dir.file("image.out");
    writeFile(image, randomBytes(3000, 23));
    ASSERT_EQ(RC_OK, DigitalSign().sign(image, pkg, fixture("rsa2048.key"), SIGN_TYPE_1));
    struct Row {
        const char* name;
        std::string staged;  // the path whose temporary name the call uses
        std::function<int()> call;
    };
    const Row rows[] = {
        {"signing", dir.file("signed.pkg"),
         [&] { return DigitalSign().signFromBuffer(image, dir.file("signed.pkg"), fixture("rsa2048.key"), SIGN_TYPE_1); }},
        {"verification", pkg, [&] { return DigitalSign().verifyFromBuffer(pkg, fixture("rsa2048.pub"), out); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string scratch = DigitalSign().getBufferTmpFilePath(row.staged);
        ASSERT_FALSE(scratch.empty());
        LogCapture log;
        fdopenFails = true;
        EXPECT_EQ(RC_OPEN_FAILED, row.call());
        EXPECT_FALSE(fdopenFails) << "the call made no stream";
        EXPECT_EQ(std::vector<std::string>{"tessel, Buffer::isAvailable, tmpFile_: 0, buf_: 1\n"}, log.lines());
        EXPECT_FALSE(exists(scratch));
        EXPECT_EQ(RC_OK, row.call());
        EXPECT_FALSE(exists(scratch));
    }
}

// Inputs whose size can be found but which cannot be opened (a UNIX socket):
// the in-memory engine fails in its read step, not in its size query.
TEST(Faults, InputsThatCannotBeOpenedFailAtTheirReadStep) {
    ScratchDir dir;
    const std::string socketPath = dir.file("socket"), image = dir.file("image"), out = dir.file("out");
    writeFile(image, std::string("image"));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socketPath.c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    writeFile(out, std::string("previous"));
    auto openFailed = [&](const char* caller) {
        return std::vector<std::string>{"tessel, DigitalSign::readFileToBuf, can not open " + socketPath + "\n",
                                        std::string("tessel, DigitalSign::") + caller + ", loadFileToBuf failed, file : " +
                                            socketPath + "\n"};
    };
    struct Row {
        const char* name;
        std::function<int(DigitalSign&)> call;
        std::vector<std::string> lines;
    } rows[] = {
        {"the image, plain layout",
         [&](DigitalSign& e) { return e.sign(socketPath, out, fixture("rsa2048.key"), SIGN_TYPE_1); },
         openFailed("sign")},
        {"the image, certificate layout",
         [&](DigitalSign& e) { return e.sign(socketPath, out, fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV); },
         openFailed("sign")},
        {"the certificate",
         [&](DigitalSign& e) { return e.sign(image, out, fixture("dev.key"), socketPath, SIGN_TYPE_DEV); },
         openFailed("sign")},
        {"the package, plain layout",
         [&](DigitalSign& e) { return e.verify(socketPath, fixture("rsa2048.pub"), dir.file("image.out")); },
         openFailed("verify")},
        {"the package, certificate layout",
         [&](DigitalSign& e) {
             return e.verify(socketPath, fixture("ca.pem"), dir.file("image.out"), dir.file("cert.out"));
         },
         openFailed("verify")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        DigitalSign engine;
        EXPECT_EQ(RC_OPEN_FAILED, row.call(engine));
        EXPECT_EQ(row.lines, log.lines());
        EXPECT_EQ((std::vector<std::string>{"image", "out", "socket"}), dir.entries());
        EXPECT_EQ(Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}), readFile(out));
    }
    ::close(fd);
}

// ------------------------------------------------ inputs that change in use

namespace {

enum class Change { Grows, Shrinks };

// Grows or shrinks the file at `path` by 4 KiB at a time, from `delay`
// microseconds after it is made until it is stopped: the
// bytes it appends are a pure function of the offset, so the file at any
// moment is a prefix of the final one (growing) or of the original (shrinking).
class Changer {
public:
    Changer(const std::string& path, Change change, useconds_t delay)
        : thread_([this, path, change, delay] {
              ::usleep(delay);
              run(path, change);
          }) {}
    ~Changer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(const std::string& path, Change change) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return;
        const Bytes block = randomBytes(4096, 5);
        struct stat st;
        while (!stop_.load(std::memory_order_relaxed) && ::fstat(fd, &st) == 0) {
            if (change == Change::Grows) {
                if (::write(fd, block.data(), block.size()) < 0) break;
            } else if (st.st_size == 0 || ::ftruncate(fd, std::max<off_t>(0, st.st_size - 4096)) != 0) {
                break;
            }
            ::usleep(50);
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// An input is checksummed and digested piece by piece while it is copied in.
// An image or a package that grows or shrinks
// meanwhile never yields a package or an image other than the true one: a
// signer either refuses it (RC_READ_FAILED, nothing written) or signs a
// prefix it really held, and a verifier gives RC_OK only with the genuine
// image out.  Some calls must meet the change, or the case was not run
// (except under valgrind, which runs one thread at a time).
TEST(Faults, InputsThatChangeWhileTheyAreCopiedNeverYieldAWrongFile) {
    const size_t size = quickMode() ? (2u << 20) : (6u << 20);
    const int rounds = quickMode() ? 3 : 6;
    const Bytes original = randomBytes(size, 21);
    const std::string key = fixture("rsa2048.key"), pub = fixture("rsa2048.pub");
    const Bytes genuine = plainLayoutContainer(SIGN_TYPE_1, original, key);
    ASSERT_FALSE(genuine.empty());
    // The direct engine signs only through the request; its verification is
    // tested with its own.
    const std::pair<const char*, std::optional<Engine>> columns[] = {
        {"in-memory", Engine::Memory}, {"streaming", Engine::Stream}, {"direct", std::nullopt}};
    for (const auto& [column, e] : columns) {
        for (Op op : {Op::Sign, Op::Verify}) {
            if (!e && op == Op::Verify) continue;
            for (Change change : {Change::Grows, Change::Shrinks}) {
                SCOPED_TRACE(std::string(column) + (op == Op::Sign ? " signing, the image " : " verification, "
                                                                     "the package ") +
                             (change == Change::Grows ? "grows" : "shrinks"));
                int met = 0;
                for (int round = 0; round < rounds; ++round) {
                    SCOPED_TRACE("round " + std::to_string(round));
                    ScratchDir dir;
                    const std::string input = dir.file("input"), out = dir.file("out");
                    writeFile(input, op == Op::Sign ? original : genuine);
                    // Later rounds start the change later, so that some calls
                    // finish before it and some meet it part-way.
                    Changer changer(input, change, static_cast<useconds_t>(round * 1500));
                    const int rc = !e              ? signDirectly(Layout::Plain, input, out, key, "", SIGN_TYPE_1)
                                   : op == Op::Sign ? signWith(*e, Layout::Plain, input, out, key, "", SIGN_TYPE_1)
                                                    : verifyWith(*e, Layout::Plain, input, pub, out, "");
                    changer.stop();
                    EXPECT_EQ(std::vector<std::string>{}, stagedBeside(out));
                    if (rc != RC_OK) ++met;
                    if (op == Op::Verify) {
                        if (rc == RC_OK) {
                            EXPECT_TRUE(readFile(out) == original) << "a wrong image with RC_OK";
                        }
                        continue;
                    }
                    if (rc != RC_OK) {
                        EXPECT_EQ(RC_READ_FAILED, rc);
                        EXPECT_FALSE(exists(out));
                        continue;
                    }
                    // Signed: the image it holds is a prefix of what the file held.
                    const Bytes package = readFile(out);
                    ASSERT_GE(package.size(), 20u);
                    const Bytes now = readFile(input);
                    const Bytes& longest = change == Change::Grows ? now : original;
                    const size_t imageLen = le32(package, 16);
                    ASSERT_LE(imageLen, longest.size());
                    const Bytes held(longest.begin(), longest.begin() + static_cast<long>(imageLen));
                    EXPECT_TRUE(plainLayoutContainer(SIGN_TYPE_1, held, key) == package) << "not OpenSSL's";
                }
                // Valgrind runs one thread at a time: the change may wait
                // until each call is over.
                if (!underValgrind()) {
                    EXPECT_GE(met, 1) << "no call met the change";
                }
            }
        }
    }
}
