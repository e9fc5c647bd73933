// Verification failures in both engines, one table: each row gives the
// in-memory and the streaming engine's code, exact lines and the files left
// at the two outputs side by side, so that where they differ by design shows
// at a glance.  The streaming engine copies the package into a store of its
// own first: a package cut short shows there as a failed read
// (RC_READ_FAILED) where the in-memory engine finds a length word out of
// bounds (RC_OUT_OF_BOUNDS), and a payload whose length word runs past the
// data is written out up to the end of the package before the copy fails.
// The streaming column lists the lines after its isAvailable line, unless
// its store could not be made (NO_TMP_FILE, its only line).
// Every row runs through the direct engine as well, the in-memory engine's
// code its oracle: its lines are the in-memory engine's under its own names
// (directFrom) and it leaves nothing at an output on any refusal; a row
// names the direct engine's outcome only where its own reading of the
// package or of an output path differs (a load that fails, a device output).
#include <sys/stat.h>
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
#include "support/signed_scene.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

// What a row leaves at an output path.
enum class Out {
    Kept,     // not written: absent, or what was there before the call
    Payload,  // the package's bytes where the payload lies, as many as were signed
    Tail,     // the bytes from the payload's offset to the end of the package
    Empty,    // an empty file
    Device,   // a device: nothing to read back
};

// One engine's outcome: its code, its lines ({package}, {image}, {cert},
// {ca} stand for the paths of the call, {verifier} for the signature
// primitive of the layout, {word} for the first length word of the layout),
// and what the image and certificate outputs hold after it.
struct Expect {
    int rc;
    Lines lines;
    Out image, cert = Out::Kept;
};

using Mutation = std::function<void(Scene&, Bytes&)>;

struct Row {
    std::string name;
    std::vector<Layout> layouts;
    Mutation mutate;                      // on the container bytes; may be empty
    std::function<void(Scene&)> arrange;  // on the paths; may be empty
    Expect memory, stream;
    std::optional<Signing> signing = std::nullopt;  // else the layout's default
    std::optional<Expect> direct = std::nullopt;    // else directFrom(memory)
};

const std::vector<Layout> BOTH{Layout::Plain, Layout::Cert};
const std::vector<Layout> PLAIN{Layout::Plain};
const std::vector<Layout> CERT{Layout::Cert};

// The same change, with the CRC-32 mended after it so that the checks behind
// the checksum are reached.
Mutation mended(Mutation m) {
    return [m](Scene& s, Bytes& b) {
        m(s, b);
        fixCrc(b);
    };
}

const std::string BEFORE = "left here before the call";

Lines expand(Lines lines, const Paths& p, Layout layout) {
    return substituted(std::move(lines),
                       {{"{package}", p.package},
                        {"{image}", p.imageOut},
                        {"{cert}", p.certOut},
                        {"{ca}", p.trust},
                        {"{verifier}", layout == Layout::Plain ? "verifyImg" : "verifyImgFromCert"},
                        {"{word}", layout == Layout::Plain ? "package_size" : "cert_size"}});
}

// The direct engine's outcome, where a row names none: the in-memory
// engine's code and lines under the direct engine's names (a payload that
// cannot be written is told by the step's line alone), and nothing at an
// output unless the package verified.
Expect directFrom(const Expect& memory) {
    const bool accepted = memory.rc == RC_OK;
    return Expect{memory.rc, directLines(memory.lines), accepted ? memory.image : Out::Kept,
                  accepted ? memory.cert : Out::Kept};
}

const Expect& expected(const Row& row, Engine engine, Expect& derived) {
    if (engine == Engine::Memory) return row.memory;
    if (engine == Engine::Stream) return row.stream;
    if (row.direct) return *row.direct;
    return derived = directFrom(row.memory);
}

// `before`: the path held old content before the call.
void expectOutput(const std::string& path, Out out, bool before, const Bytes& package, uint32_t offset,
                  size_t length, const char* what) {
    SCOPED_TRACE(what);
    // A device left where a file is expected is never read to its end.
    struct stat st;
    if (out == Out::Payload || out == Out::Tail || out == Out::Empty) {
        ASSERT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << path << " is no regular file";
    }
    switch (out) {
        case Out::Kept:
            if (before) {
                EXPECT_EQ(Bytes(BEFORE.begin(), BEFORE.end()), readFile(path)) << path;
            } else {
                EXPECT_FALSE(exists(path)) << path;
            }
            break;
        case Out::Payload:
            ASSERT_TRUE(exists(path)) << path;
            ASSERT_LE(offset + length, package.size());
            EXPECT_EQ(Bytes(package.begin() + offset, package.begin() + offset + length), readFile(path)) << path;
            break;
        case Out::Tail:
            ASSERT_TRUE(exists(path)) << path;
            EXPECT_EQ(Bytes(package.begin() + offset, package.end()), readFile(path)) << path;
            break;
        case Out::Empty:
            ASSERT_TRUE(exists(path)) << path;
            EXPECT_EQ(Bytes{}, readFile(path)) << path;
            break;
        case Out::Device:
            break;
    }
}

// Each call runs in a child whose files cannot grow past 1 MiB: a bound that
// let a huge length word or package through fails there as a write, in place
// of filling the disk.  Every row runs with the outputs absent before the
// call and with old content at them.
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        for (Layout layout : row.layouts) {
            for (Engine engine : VERIFIERS) {
                Expect derived{};
                const Expect& want = expected(row, engine, derived);
                for (bool before : {false, true}) {
                    SCOPED_TRACE(row.name + ", " + name(engine, layout) +
                                 (before ? ", old outputs before" : ", no outputs before"));
                    Scene s(layout, row.signing ? *row.signing : layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
                    Bytes package = s.container;
                    if (row.mutate) row.mutate(s, package);
                    writeFile(s.paths.package, package);
                    if (before) {
                        writeFile(s.paths.imageOut, BEFORE);
                        writeFile(s.paths.certOut, BEFORE);
                    }
                    if (row.arrange) row.arrange(s);
                    const bool imageBefore = before && s.paths.imageOut == s.dir.file("image.out");
                    const bool certBefore = before && s.paths.certOut == s.dir.file("cert.out");

                    Report r = runInChild([&] {
                        if (!limitFileSize(1 << 20)) return skipReport("setrlimit failed");
                        LogCapture log;
                        Report out{std::to_string(
                            verifyWith(engine, layout, s.paths.package, s.paths.trust, s.paths.imageOut, s.paths.certOut))};
                        for (const std::string& line : log.lines()) out.push_back(line);
                        return out;
                    });
                    if (skipped(r)) GTEST_SKIP() << r[1];
                    Report expected{std::to_string(want.rc)};
                    if (engine == Engine::Stream && (want.lines.empty() || want.lines[0] != NO_TMP_FILE))
                        expected.push_back(AVAILABLE);
                    for (const std::string& l : expand(want.lines, s.paths, layout)) expected.push_back(l);
                    EXPECT_EQ(expected, r);
                    EXPECT_FALSE(exists(tmpNameFor(s.paths.package)));
                    EXPECT_EQ(std::vector<std::string>{}, stagedBeside(s.paths.imageOut));
                    EXPECT_EQ(std::vector<std::string>{}, stagedBeside(s.paths.certOut));
                    expectOutput(s.paths.imageOut, want.image, imageBefore, package, s.imageOffset(), s.image.size(),
                                 "image output");
                    expectOutput(s.paths.certOut, layout == Layout::Plain ? Out::Kept : want.cert, certBefore, package,
                                 s.certOffset(), s.cert.size(), "certificate output");
                }
            }
        }
    }
}

constexpr Out K = Out::Kept, P = Out::Payload, T = Out::Tail;

// The in-memory engine's lines.
const std::string M_FORMAL = "tessel, DigitalSign::verify, Image verify failed, not formal image.\n";
const std::string M_FINAL = "tessel, DigitalSign::{verifier}, error EVP_VerifyFinal\n";
const std::string M_MAGIC = "tessel, DigitalSign::verify, Invalid image block.\n";
const std::string M_VERSION = "tessel, DigitalSign::verify, Router version is too low, need to upgrade.\n";
const std::string M_CRC = "tessel, DigitalSign::verify, Image checksum is invalid.\n";
const std::string M_PREPARE = "tessel, DigitalSign::verify, verifyPrepare failed.\n";
const std::string M_WORD = "tessel, DigitalSign::verify, readUint32FromBuf {word} failed.\n";
const std::string M_CERT_SIZE = "tessel, DigitalSign::verify, readUint32FromBuf cert_size failed.\n";
const std::string M_SIZE = "tessel, DigitalSign::verify, readUint32FromBuf package_size failed.\n";
const std::string M_SIGN_LEN = "tessel, DigitalSign::verify, readUint32FromBuf sign_len failed.\n";
const std::string M_SIGN_LEN_BOUNDS = "tessel, DigitalSign::verify, sign_len out of bounds.\n";
const std::string M_COPY = "tessel, DigitalSign::verify, writeBufToFile failed.\n";
const std::string M_CHAIN = "tessel, DigitalSign::verify, verify developer cert failed, dev_cert_path : {cert}\n";

// The streaming engine's lines.
const std::string S_FORMAL = "tessel, DigitalSign::verifyFromBuffer, Image verify failed, not formal image.\n";
const std::string S_FINAL = "tessel, Buffer::{verifier}, error EVP_VerifyFinal\n";
const std::string S_MAGIC = "tessel, DigitalSign::verifyFromBuffer, Invalid image block.\n";
const std::string S_VERSION = "tessel, DigitalSign::verifyFromBuffer, Router version is too low, need to upgrade.\n";
const std::string S_CRC = "tessel, DigitalSign::verifyFromBuffer, Image checksum is invalid.\n";
const std::string S_HEADER = "tessel, Buffer::readPackageHeaderFromBuf, fread content failed.\n";
const std::string S_WORD = "tessel, Buffer::readUint32FromBuf, fread content failed.\n";
const std::string S_SIZE = "tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf package_size failed.\n";
const std::string S_SIGN_LEN = "tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf sign_len failed.\n";
const std::string S_SIGN_LEN_BOUNDS = "tessel, DigitalSign::verifyFromBuffer, sign_len out of bounds.\n";
const std::string S_SIZE_BOUNDS = "tessel, DigitalSign::verifyFromBuffer, package_size out of bounds.\n";
const std::string S_CERT_SIZE_BOUNDS = "tessel, DigitalSign::verifyFromBuffer, cert_size out of bounds.\n";
const std::string S_COPY = "tessel, DigitalSign::verifyFromBuffer, writeBufToFile failed.\n";
// The direct engine's own.
const std::string D_COPY = "tessel, DirectEngine::verify, writeBufToFile failed.\n";

const std::string S_CHAIN =
    "tessel, DigitalSign::verifyFromBuffer, verify developer cert failed, dev_cert_path : {cert}\n";

const Expect M_BAD_SIGNATURE{RC_SIGNATURE_INVALID, {M_FINAL, M_FORMAL}, P, P};
const Expect S_BAD_SIGNATURE{RC_SIGNATURE_INVALID, {S_FINAL, S_FORMAL}, P, P};

// A package of `size` bytes: the container, then a hole.
std::function<void(Scene&)> grownTo(uint64_t size) {
    return [size](Scene& s) { ASSERT_EQ(0, ::truncate(s.paths.package.c_str(), static_cast<off_t>(size))); };
}

Mutation cutTo(std::function<size_t(const Scene&, const Bytes&)> size) {
    return [size](Scene& s, Bytes& b) { b.resize(size(s, b)); };
}

// ------------------------------------------------ the package and its header

TEST(EnginesVerify, PackageHeaderAndChecksumRows) {
    const auto clear = [](Scene&, Bytes& b) { b.clear(); };
    runRows({
        {"a valid package", BOTH, nullptr, nullptr, {RC_OK, {}, P, P}, {RC_OK, {}, P, P}},
        {"the package is missing", BOTH, nullptr, [](Scene& s) { ::unlink(s.paths.package.c_str()); },
         {RC_OPEN_FAILED, {"tessel, DigitalSign::signPrepare, can not open {package}\n", M_PREPARE}, K},
         {RC_OPEN_FAILED, {"tessel, Buffer::readFileToBuf, can not open {package}\n"}, K}, std::nullopt,
         Expect{RC_OPEN_FAILED, {"tessel, DirectEngine::verify, can not open {package}\n"}, K}},
        {"the package is a directory", BOTH, nullptr,
         [](Scene& s) { ::mkdir((s.paths.package = s.dir.file("adir")).c_str(), 0700); },
         {RC_READ_FAILED,
          {"tessel, DigitalSign::readFileToBuf, fread failure, file : {package}\n",
           "tessel, DigitalSign::verify, loadFileToBuf failed, file : {package}\n"},
          K},
         {RC_READ_FAILED, {"tessel, Buffer::readFileToBuf, fread failure, file : {package}\n"}, K}, std::nullopt,
         Expect{RC_READ_FAILED, {"tessel, DirectEngine::verify, not a regular file, file : {package}\n"}, K}},
        {"an empty package of 2 GiB", BOTH, clear, grownTo(1ull << 31),
         {RC_OUT_OF_BOUNDS, {"tessel, DigitalSign::verifyPrepare, size out of bounds, file : {package}\n", M_PREPARE},
          K},
         {RC_OUT_OF_BOUNDS, {"tessel, DigitalSign::verifyFromBuffer, size out of bounds, file : {package}\n"}, K},
         std::nullopt, Expect{RC_OUT_OF_BOUNDS, {"tessel, DirectEngine::verify, size out of bounds, file : {package}\n"}, K}},
        {"an empty package", BOTH, clear, nullptr, {RC_BAD_MAGIC, {M_MAGIC}, K}, {RC_READ_FAILED, {S_HEADER}, K}},
        {"the magic alone", BOTH, [](Scene&, Bytes& b) { b.resize(4); }, nullptr, {RC_BAD_MAGIC, {M_MAGIC}, K},
         {RC_READ_FAILED, {S_HEADER}, K}},
        {"15 bytes of a header", BOTH, [](Scene&, Bytes& b) { b.resize(15); }, nullptr, {RC_BAD_MAGIC, {M_MAGIC}, K},
         {RC_READ_FAILED, {S_HEADER}, K}},
        {"a wrong magic", BOTH, [](Scene&, Bytes& b) { b[3] = 'X'; }, nullptr, {RC_BAD_MAGIC, {M_MAGIC}, K},
         {RC_BAD_MAGIC, {S_MAGIC}, K}},
        {"a wrong magic and version 2", BOTH,
         [](Scene&, Bytes& b) {
             b[0] = 'X';
             putLe32(b, 8, 2);
         },
         nullptr, {RC_BAD_MAGIC, {M_MAGIC}, K}, {RC_BAD_MAGIC, {S_MAGIC}, K}},
        {"a wrong magic, version 9, a wrong CRC", BOTH,
         [](Scene&, Bytes& b) {
             b[0] = 'r';
             putLe32(b, 8, 9);
             fixCrc(b);
             b[4] ^= 1;
         },
         nullptr, {RC_BAD_MAGIC, {M_MAGIC}, K}, {RC_BAD_MAGIC, {S_MAGIC}, K}},
        {"version 2, CRC not mended: the version is told first", BOTH, [](Scene&, Bytes& b) { putLe32(b, 8, 2); },
         nullptr, {RC_VERSION_TOO_NEW, {M_VERSION}, K}, {RC_VERSION_TOO_NEW, {S_VERSION}, K}},
        {"version 2, a wrong CRC after mending", BOTH,
         [](Scene&, Bytes& b) {
             putLe32(b, 8, 2);
             fixCrc(b);
             b[4] ^= 1;
         },
         nullptr, {RC_VERSION_TOO_NEW, {M_VERSION}, K}, {RC_VERSION_TOO_NEW, {S_VERSION}, K}},
        {"version 2, CRC mended", BOTH, mended([](Scene&, Bytes& b) { putLe32(b, 8, 2); }), nullptr,
         {RC_VERSION_TOO_NEW, {M_VERSION}, K}, {RC_VERSION_TOO_NEW, {S_VERSION}, K}},
        {"version 0xFFFFFFFF, CRC mended", BOTH, mended([](Scene&, Bytes& b) { putLe32(b, 8, 0xFFFFFFFFu); }),
         nullptr, {RC_VERSION_TOO_NEW, {M_VERSION}, K}, {RC_VERSION_TOO_NEW, {S_VERSION}, K}},
        {"the CRC off by one bit", BOTH, [](Scene&, Bytes& b) { b[7] ^= 0x80; }, nullptr,
         {RC_BAD_CHECKSUM, {M_CRC}, K}, {RC_BAD_CHECKSUM, {S_CRC}, K}},
        {"a payload byte changed", BOTH, [](Scene& s, Bytes& b) { b[s.imageOffset() + 10] ^= 1; }, nullptr,
         {RC_BAD_CHECKSUM, {M_CRC}, K}, {RC_BAD_CHECKSUM, {S_CRC}, K}},
        {"the last signature byte changed", BOTH, [](Scene&, Bytes& b) { b.back() ^= 1; }, nullptr,
         {RC_BAD_CHECKSUM, {M_CRC}, K}, {RC_BAD_CHECKSUM, {S_CRC}, K}},
        {"bytes after the signature, CRC not mended", BOTH, [](Scene&, Bytes& b) { b.push_back(0); }, nullptr,
         {RC_BAD_CHECKSUM, {M_CRC}, K}, {RC_BAD_CHECKSUM, {S_CRC}, K}},
        {"3 bytes after the signature, CRC mended", BOTH,
         mended([](Scene&, Bytes& b) { b.insert(b.end(), {1, 2, 3}); }), nullptr, {RC_OK, {}, P, P},
         {RC_OK, {}, P, P}},
        {"5000 bytes after the signature, CRC mended", BOTH, mended([](Scene& s, Bytes& b) {
             const Bytes filler = randomBytes(5000, s.layout == Layout::Plain ? 22 : 23);
             b.insert(b.end(), filler.begin(), filler.end());
         }),
         nullptr, {RC_OK, {}, P, P}, {RC_OK, {}, P, P}},
        // Version 0 passes the version test, but the signature covers it.
        {"version 0, CRC mended", BOTH, mended([](Scene&, Bytes& b) { putLe32(b, 8, 0); }), nullptr, M_BAD_SIGNATURE,
         S_BAD_SIGNATURE},
        {"signType changed to 2, CRC mended", BOTH, mended([](Scene&, Bytes& b) { putLe32(b, 12, 2); }), nullptr,
         M_BAD_SIGNATURE, S_BAD_SIGNATURE},
        {"an image byte changed, CRC mended", BOTH, mended([](Scene& s, Bytes& b) {
             if (s.layout == Layout::Plain) b[s.imageOffset() + 500] ^= 0x40;
             else b[s.imageOffset() + 10] ^= 0x02;
         }),
         nullptr, M_BAD_SIGNATURE, S_BAD_SIGNATURE},
        {"a signature byte changed, CRC mended", BOTH, mended([](Scene&, Bytes& b) { b[b.size() - 9] ^= 0x40; }),
         nullptr, M_BAD_SIGNATURE, S_BAD_SIGNATURE},
    });
}

// A package whose size by stat is not what a read yields.
TEST(EnginesVerify, APackageThatIsNotTheSizeItWasIsRefused) {
    const std::string grows = "/proc/self/status";
    const std::string shrinks = shortSysFile();
    if (!exists(grows) || shrinks.empty()) GTEST_SKIP() << "needs /proc and a short /sys attribute";
    // The streaming engine stages its copy beside the package: there is no
    // room for it in /proc or /sys.
    const Expect noStore{RC_OPEN_FAILED, {NO_TMP_FILE}, K};
    // The direct engine reads the file it sized, by its descriptor.
    const Expect directRead{RC_READ_FAILED, {"tessel, DirectEngine::verify, read failed, file : {package}\n"}, K};
    runRows({
        {"the package grows", BOTH, nullptr, [&](Scene& s) { s.paths.package = grows; },
         {RC_READ_FAILED,
          {"tessel, DigitalSign::readFileToBuf, fread failure, file : {package}\n",
           "tessel, DigitalSign::verify, loadFileToBuf failed, file : {package}\n"},
          K},
         noStore, std::nullopt, directRead},
        {"the package shrinks", BOTH, nullptr, [&](Scene& s) { s.paths.package = shrinks; },
         {RC_READ_FAILED, {"tessel, DigitalSign::verify, loadFileToBuf failed, file : {package}\n"}, K}, noStore,
         std::nullopt, directRead},
    });
}

// ------------------------------------------- length words, payloads, signature

TEST(EnginesVerify, LengthPayloadAndSignatureRows) {
    const auto packageSize = [](std::function<uint32_t(const Scene&, const Bytes&)> v) {
        return mended([v](Scene& s, Bytes& b) { putLe32(b, s.packageSizeOffset(), v(s, b)); });
    };
    const auto signLen = [](uint32_t v, size_t following, unsigned char fill) {
        return mended([=](Scene& s, Bytes& b) {
            putLe32(b, s.signLenOffset(), v);
            if (following != SIZE_MAX) b.resize(s.signLenOffset() + 4 + following, fill);
        });
    };
    const size_t KEEP = SIZE_MAX;  // the signature left as it is
    runRows({
        {"the header alone", BOTH, mended(cutTo([](const Scene&, const Bytes&) { return 16; })), nullptr,
         {RC_OUT_OF_BOUNDS, {M_WORD}, K}, {RC_READ_FAILED, {S_WORD, S_SIZE}, K}},
        {"19 bytes", BOTH, mended(cutTo([](const Scene&, const Bytes&) { return 19; })), nullptr,
         {RC_OUT_OF_BOUNDS, {M_WORD}, K}, {RC_READ_FAILED, {S_WORD, S_SIZE}, K}},
        {"the file ends right after package_size 0", PLAIN, mended([](Scene&, Bytes& b) {
             b.resize(20);
             putLe32(b, 16, 0);
         }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_SIZE}, K}, {RC_READ_FAILED, {S_WORD, S_SIGN_LEN}, Out::Empty}},
        {"package_size one past the data", BOTH,
         packageSize([](const Scene& s, const Bytes& b) { return static_cast<uint32_t>(b.size()) - s.imageOffset() + 1; }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_COPY}, K, P}, {RC_READ_FAILED, {S_COPY}, T, P}},
        {"package_size 5000, past the data", BOTH, packageSize([](const Scene&, const Bytes&) { return 5000u; }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_COPY}, K, P}, {RC_READ_FAILED, {S_COPY}, T, P}},
        {"package_size whose next offset is just below 2^31", BOTH,
         packageSize([](const Scene& s, const Bytes&) { return 0x7FFFFFFFu - 4 - s.imageOffset(); }), nullptr,
         {RC_OUT_OF_BOUNDS, {M_COPY}, K, P}, {RC_READ_FAILED, {S_COPY}, T, P}},
        {"package_size whose next offset reaches 2^31", BOTH,
         packageSize([](const Scene& s, const Bytes&) { return 0x80000000u - 4 - s.imageOffset(); }), nullptr,
         {RC_OUT_OF_BOUNDS, {M_COPY}, K, P}, {RC_OUT_OF_BOUNDS, {S_SIZE_BOUNDS}, K, P}},
        {"package_size 0xFFFFFFF0", BOTH, packageSize([](const Scene&, const Bytes&) { return 0xFFFFFFF0u; }), nullptr,
         {RC_OUT_OF_BOUNDS, {M_COPY}, K, P}, {RC_OUT_OF_BOUNDS, {S_SIZE_BOUNDS}, K, P}},
        {"package_size 0xFFFFFFFF", BOTH, packageSize([](const Scene&, const Bytes&) { return 0xFFFFFFFFu; }), nullptr,
         {RC_OUT_OF_BOUNDS, {M_COPY}, K, P}, {RC_OUT_OF_BOUNDS, {S_SIZE_BOUNDS}, K, P}},
        {"package_size takes all the data", PLAIN,
         packageSize([](const Scene& s, const Bytes& b) { return static_cast<uint32_t>(b.size()) - s.imageOffset(); }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_SIGN_LEN}, T}, {RC_READ_FAILED, {S_WORD, S_SIGN_LEN}, T}},
        {"the file ends after the image", BOTH,
         mended(cutTo([](const Scene& s, const Bytes&) { return s.signLenOffset(); })), nullptr,
         {RC_OUT_OF_BOUNDS, {M_SIGN_LEN}, P, P}, {RC_READ_FAILED, {S_WORD, S_SIGN_LEN}, P, P}},
        {"the file ends inside sign_len", PLAIN,
         mended(cutTo([](const Scene& s, const Bytes&) { return s.signLenOffset() + 2; })), nullptr,
         {RC_OUT_OF_BOUNDS, {M_SIGN_LEN}, P}, {RC_READ_FAILED, {S_WORD, S_SIGN_LEN}, P}},
        {"the file ends right after sign_len 256", BOTH,
         mended(cutTo([](const Scene& s, const Bytes&) { return s.signLenOffset() + 4; })), nullptr,
         {RC_OUT_OF_BOUNDS, {M_SIGN_LEN}, P, P}, {RC_READ_FAILED, {}, P, P}},
        {"the signature cut short", BOTH, mended(cutTo([](const Scene&, const Bytes& b) { return b.size() - 1; })),
         nullptr, {RC_OUT_OF_BOUNDS, {M_SIGN_LEN_BOUNDS}, P, P}, {RC_READ_FAILED, {}, P, P}},
        {"sign_len 0, the signature's bytes still there", PLAIN, signLen(0, KEEP, 0), nullptr, M_BAD_SIGNATURE,
         S_BAD_SIGNATURE},
        {"sign_len 0 and nothing after it", BOTH, signLen(0, 0, 0), nullptr, {RC_OUT_OF_BOUNDS, {M_SIGN_LEN}, P, P},
         S_BAD_SIGNATURE},
        {"sign_len 257, one past the data", BOTH, signLen(257, KEEP, 0), nullptr,
         {RC_OUT_OF_BOUNDS, {M_SIGN_LEN_BOUNDS}, P, P}, {RC_READ_FAILED, {}, P, P}},
        {"sign_len 266, exactly the data left", PLAIN, signLen(266, 266, 0), nullptr, M_BAD_SIGNATURE,
         S_BAD_SIGNATURE},
        {"sign_len 4096: read, and refused by the check", BOTH, signLen(4096, 4096, 0), nullptr, M_BAD_SIGNATURE,
         S_BAD_SIGNATURE},
        // Enough bytes follow that a reader without the bound would overrun
        // its 4096-byte area.
        {"sign_len 4097 with 5000 bytes after it", BOTH, mended([](Scene& s, Bytes& b) {
             const Bytes filler = randomBytes(5000, s.layout == Layout::Plain ? 22 : 23);
             b.insert(b.end(), filler.begin(), filler.end());
             putLe32(b, s.signLenOffset(), 4097);
         }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_SIGN_LEN_BOUNDS}, P, P}, {RC_READ_FAILED, {S_SIGN_LEN_BOUNDS}, P, P}},
        {"sign_len 4097 with 8192 bytes after it", BOTH, signLen(4097, 8192, 0xAB), nullptr,
         {RC_OUT_OF_BOUNDS, {M_SIGN_LEN_BOUNDS}, P, P}, {RC_READ_FAILED, {S_SIGN_LEN_BOUNDS}, P, P}},
        {"sign_len 0xFFFFFFFF", BOTH, signLen(0xFFFFFFFFu, KEEP, 0), nullptr,
         {RC_OUT_OF_BOUNDS, {M_SIGN_LEN_BOUNDS}, P, P}, {RC_READ_FAILED, {S_SIGN_LEN_BOUNDS}, P, P}},
        {"an empty image", PLAIN, nullptr, nullptr, {RC_OK, {}, Out::Empty}, {RC_OK, {}, Out::Empty},
         Signing{"rsa2048.key", "dev.pem", SIGN_TYPE_1, 0}},
    });
}

// ---------------------------------------------------------------- outputs

TEST(EnginesVerify, OutputsThatCannotBeWritten) {
    const auto noDir = [](Scene& s) { s.paths.imageOut = s.dir.file("none/image.out"); };
    const Expect memoryNoDir{RC_OPEN_FAILED,
                             {"tessel, DigitalSign::writeBufToFile, can not open {image}\n", M_COPY}, K, P};
    const Expect streamNoDir{RC_OPEN_FAILED, {"tessel, Buffer::writeBufToFile, can not open {image}\n", S_COPY}, K, P};
    const Expect memoryFull{RC_WRITE_FAILED, {"tessel, DigitalSign::writeBufToFile, fwrite content failed.\n", M_COPY},
                            Out::Device, P};
    const Expect streamFull{RC_WRITE_FAILED, {"tessel, Buffer::writeBufToFile, fwrite content failed.\n", S_COPY},
                            Out::Device, P};
    const Expect directDevice{RC_OPEN_FAILED, {D_COPY}, Out::Device, K};
    runRows({
        {"the image output's directory does not exist", BOTH, nullptr, noDir, memoryNoDir, streamNoDir},
        {"the image output's directory does not exist, type 1 signed with the CA's key", CERT, nullptr, noDir,
         memoryNoDir, streamNoDir, Signing{"ca.key", "dev.pem", SIGN_TYPE_1}},
        // The direct engine follows the link (the caller's own, in the
        // caller's directory) and, at a device, stages nothing.
        {"the image output's device is full (a link to /dev/full)", BOTH, nullptr,
         [](Scene& s) { ::symlink("/dev/full", (s.paths.imageOut = s.dir.file("full")).c_str()); }, memoryFull,
         streamFull, std::nullopt, directDevice},
        {"the image output is /dev/full", BOTH, nullptr, [](Scene& s) { s.paths.imageOut = "/dev/full"; }, memoryFull,
         streamFull, std::nullopt, directDevice},
        {"the certificate output's directory does not exist", CERT, nullptr,
         [](Scene& s) { s.paths.certOut = s.dir.file("none/cert.out"); },
         {RC_OPEN_FAILED, {"tessel, DigitalSign::writeBufToFile, can not open {cert}\n", M_COPY}, K, K},
         {RC_OPEN_FAILED, {"tessel, Buffer::writeBufToFile, can not open {cert}\n", S_COPY}, K, K}},
        {"the certificate output is /dev/full", CERT, nullptr, [](Scene& s) { s.paths.certOut = "/dev/full"; },
         {RC_WRITE_FAILED, {"tessel, DigitalSign::writeBufToFile, fwrite content failed.\n", M_COPY}, K, Out::Device},
         {RC_WRITE_FAILED, {"tessel, Buffer::writeBufToFile, fwrite content failed.\n", S_COPY}, K, Out::Device},
         std::nullopt, Expect{RC_OPEN_FAILED, {D_COPY}, K, Out::Device}},
    });
}

// ------------------------------------------------------------ plain layout

TEST(EnginesVerify, PlainLayoutKeyRows) {
    const auto key = [](const char* name) { return [name](Scene& s) { s.paths.trust = fixture(name); }; };
    const Expect memoryPem{RC_SIGNATURE_INVALID, {"tessel, DigitalSign::verifyImg, error PEM_read_RSAPublicKey\n", M_FORMAL}, P};
    const Expect streamPem{RC_SIGNATURE_INVALID, {"tessel, Buffer::verifyImg, error PEM_read_RSAPublicKey\n", S_FORMAL}, P};
    runRows({
        {"another public key of 1024 bits", PLAIN, nullptr, key("rsa1024.pub"), M_BAD_SIGNATURE, S_BAD_SIGNATURE},
        {"another public key, the CA's", PLAIN, nullptr, key("ca.pub"), M_BAD_SIGNATURE, S_BAD_SIGNATURE},
        {"the public key is missing", PLAIN, nullptr, [](Scene& s) { s.paths.trust = s.dir.file("missing"); },
         {RC_SIGNATURE_INVALID, {"tessel, DigitalSign::verifyImg, error fopen public key \n", M_FORMAL}, P},
         {RC_SIGNATURE_INVALID, {"tessel, Buffer::verifyImg, error fopen public key \n", S_FORMAL}, P}},
        {"the key file holds a private key", PLAIN, nullptr, key("rsa2048.key"), memoryPem, streamPem},
        {"an EC public key", PLAIN, nullptr, key("ec.pub"), memoryPem, streamPem},
        {"the developer certificate in place of the public key", PLAIN, nullptr, key("dev.pem"), memoryPem, streamPem},
        {"the CA certificate in place of the public key", PLAIN, nullptr, key("ca.pem"), memoryPem, streamPem},
    });
}

// ------------------------------------------------------ certificate layout

TEST(EnginesVerify, CertificateLayoutRows) {
    const auto certSize = [](std::function<uint32_t(const Bytes&)> v) {
        return mended([v](Scene&, Bytes& b) { putLe32(b, 16, v(b)); });
    };
    const auto signedBy = [](const char* key, const char* cert, SignType type) { return Signing{key, cert, type}; };
    const auto missingCa = [](Scene& s) { s.paths.trust = s.dir.file("missing-ca"); };
    const auto notPemCa = [](Scene& s) { s.paths.trust = fixture("rsa2048.pub"); };
    const Expect memoryChain{RC_DEV_CERT_INVALID, {M_CHAIN}, K, P};
    const Expect streamChain{RC_DEV_CERT_INVALID, {S_CHAIN}, K, P};
    const Expect ok{RC_OK, {}, P, P};
    runRows({
        {"cert_size one past the data", CERT, certSize([](const Bytes& b) { return static_cast<uint32_t>(b.size()) - 20 + 1; }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_COPY}, K, K}, {RC_READ_FAILED, {S_COPY}, K, T}},
        {"cert_size 5000, past the data", CERT, certSize([](const Bytes&) { return 5000u; }), nullptr,
         {RC_OUT_OF_BOUNDS, {M_COPY}, K, K}, {RC_READ_FAILED, {S_COPY}, K, T}},
        {"cert_size whose next offset is just below 2^31", CERT, certSize([](const Bytes&) { return 0x7FFFFFFFu - 24; }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_COPY}, K, K}, {RC_READ_FAILED, {S_COPY}, K, T}},
        {"cert_size whose next offset reaches 2^31", CERT, certSize([](const Bytes&) { return 0x80000000u - 24; }),
         nullptr, {RC_OUT_OF_BOUNDS, {M_COPY}, K, K}, {RC_OUT_OF_BOUNDS, {S_CERT_SIZE_BOUNDS}, K, K}},
        {"cert_size 0xFFFFFFFF", CERT, certSize([](const Bytes&) { return 0xFFFFFFFFu; }), nullptr,
         {RC_OUT_OF_BOUNDS, {M_COPY}, K, K}, {RC_OUT_OF_BOUNDS, {S_CERT_SIZE_BOUNDS}, K, K}},
        {"the file ends after the certificate", CERT,
         mended(cutTo([](const Scene& s, const Bytes&) { return s.packageSizeOffset(); })), nullptr,
         {RC_OUT_OF_BOUNDS, {M_SIZE}, K, P}, {RC_READ_FAILED, {S_WORD, S_SIZE}, K, P}},
        {"a developer certificate of another CA", CERT, nullptr, nullptr, memoryChain, streamChain,
         signedBy("dev2.key", "dev2.pem", SIGN_TYPE_DEV)},
        {"a self-signed developer certificate", CERT, nullptr, nullptr, memoryChain, streamChain,
         signedBy("rogue.key", "self-signed.pem", SIGN_TYPE_DEV)},
        {"an expired developer certificate", CERT, nullptr, nullptr, memoryChain, streamChain,
         signedBy("dev.key", "dev-expired.pem", SIGN_TYPE_DEV)},
        {"a developer certificate not yet valid", CERT, nullptr, nullptr, memoryChain, streamChain,
         signedBy("dev.key", "dev-premature.pem", SIGN_TYPE_DEV)},
        {"two certificates, the first untrusted", CERT, nullptr, nullptr, memoryChain, streamChain,
         signedBy("dev.key", "two-certs.pem", SIGN_TYPE_DEV)},
        {"an issuer that is not a CA", CERT, nullptr, [](Scene& s) { s.paths.trust = fixture("noca.pem"); },
         memoryChain, streamChain, signedBy("dev.key", "dev-of-noca.pem", SIGN_TYPE_DEV)},
        {"an EC developer certificate, an RSA signature", CERT, nullptr, nullptr,
         {RC_SIGNATURE_INVALID, {"tessel, DigitalSign::verifyImgFromCert, error X509_get_pubkey\n", M_FORMAL}, P, P},
         {RC_SIGNATURE_INVALID, {"tessel, Buffer::verifyImgFromCert, error X509_get_pubkey\n", S_FORMAL}, P, P},
         signedBy("dev.key", "dev-ec.pem", SIGN_TYPE_DEV)},
        {"an empty developer certificate", CERT, nullptr, nullptr,
         {RC_DEV_CERT_INVALID, {"tessel, VerifyDCChain::verify, loadCertfile failed, certFile : {cert}.\n", M_CHAIN}, K,
          Out::Empty},
         {RC_DEV_CERT_INVALID, {"tessel, VerifyDCChain::verify, loadCertfile failed, certFile : {cert}.\n", S_CHAIN}, K,
          Out::Empty},
         signedBy("dev.key", "", SIGN_TYPE_DEV)},
        {"the CA certificate is missing", CERT, nullptr, missingCa,
         {RC_DEV_CERT_INVALID, {"tessel, VerifyDCChain::init, loadCertfile false, cert path : {ca}.\n", M_CHAIN}, K, P},
         {RC_DEV_CERT_INVALID, {"tessel, VerifyDCChain::init, loadCertfile false, cert path : {ca}.\n", S_CHAIN}, K, P}},
        {"the CA file holds no certificate", CERT, nullptr, notPemCa,
         {RC_DEV_CERT_INVALID, {"tessel, VerifyDCChain::init, loadCertfile false, cert path : {ca}.\n", M_CHAIN}, K, P},
         {RC_DEV_CERT_INVALID, {"tessel, VerifyDCChain::init, loadCertfile false, cert path : {ca}.\n", S_CHAIN}, K, P}},
        {"type 1 signed with the CA's key: the certificate is not examined", CERT, nullptr, nullptr, ok, ok,
         signedBy("ca.key", "dev2.pem", SIGN_TYPE_1)},
        {"type 2 signed with the CA's key", CERT, nullptr, nullptr, ok, ok, signedBy("ca.key", "dev.pem", SIGN_TYPE_2)},
        {"type 2 signed with the CA's key, another CA's certificate", CERT, nullptr, nullptr, ok, ok,
         signedBy("ca.key", "dev2.pem", SIGN_TYPE_2)},
        {"type 7 signed with the CA's key", CERT, nullptr, nullptr, ok, ok,
         signedBy("ca.key", "self-signed.pem", static_cast<SignType>(7))},
        {"type 1 with an empty certificate", CERT, nullptr, nullptr, {RC_OK, {}, P, Out::Empty},
         {RC_OK, {}, P, Out::Empty}, signedBy("ca.key", "", SIGN_TYPE_1)},
        {"type 1 with an empty image", CERT, nullptr, nullptr, {RC_OK, {}, Out::Empty, P}, {RC_OK, {}, Out::Empty, P},
         Signing{"ca.key", "dev.pem", SIGN_TYPE_1, 0}},
        {"type 0 with an empty image", CERT, nullptr, nullptr, {RC_OK, {}, Out::Empty, P}, {RC_OK, {}, Out::Empty, P},
         Signing{"dev.key", "dev.pem", SIGN_TYPE_DEV, 0}},
        {"type 1 signed with the developer's key", CERT, nullptr, nullptr, M_BAD_SIGNATURE, S_BAD_SIGNATURE,
         signedBy("dev.key", "dev.pem", SIGN_TYPE_1)},
        {"type 1 and the CA certificate is missing", CERT, nullptr, missingCa,
         {RC_SIGNATURE_INVALID, {"tessel, DigitalSign::verifyImgFromCert, error fopen public key \n", M_FORMAL}, P, P},
         {RC_SIGNATURE_INVALID, {"tessel, Buffer::verifyImgFromCert, error fopen public key \n", S_FORMAL}, P, P},
         signedBy("ca.key", "dev.pem", SIGN_TYPE_1)},
        {"type 1 and the CA file holds no certificate", CERT, nullptr, notPemCa,
         {RC_SIGNATURE_INVALID, {"tessel, DigitalSign::verifyImgFromCert, error PEM_read_X509\n", M_FORMAL}, P, P},
         {RC_SIGNATURE_INVALID, {"tessel, Buffer::verifyImgFromCert, error PEM_read_X509\n", S_FORMAL}, P, P},
         signedBy("ca.key", "dev.pem", SIGN_TYPE_1)},
    });
}

}  // namespace
