// Streaming verification: the failure tables of both layouts with their lines
// after the isAvailable line, the files each row leaves, the temporary name,
// and packages in directories that refuse new files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/engines.h"
#include "support/files.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {


constexpr uint32_t IMAGE_SIZE = 1000;

// How the container of a row is signed, by the in-memory signer.
struct Signing {
    std::string key, cert;  // cert: a fixture name, or "" for an empty certificate file
    SignType type;
};

struct Paths {
    std::string package, key, imageOut, certOut;
};

// What a row leaves at an output path.
enum class Out {
    Absent,   // not created
    Payload,  // exactly the payload
    Tail,     // the bytes from the payload's offset to the end of the package
    Device,   // a link to a device: nothing to read back
};

int streamVerify(Layout layout, const Paths& p) {
    DigitalSign engine;
    return layout == Layout::Plain ? engine.verifyFromBuffer(p.package, p.key, p.imageOut)
                                   : engine.verifyFromBuffer(p.package, p.key, p.imageOut, p.certOut);
}

std::vector<std::string> expand(std::vector<std::string> lines, const Paths& p, Layout layout) {
    const std::pair<std::string, std::string> names[] = {
        {"{package}", p.package},
        {"{image}", p.imageOut},
        {"{cert}", p.certOut},
        {"{ca}", p.key},
        {"{verifier}", layout == Layout::Plain ? "verifyImg" : "verifyImgFromCert"}};
    for (std::string& line : lines)
        for (const auto& [from, to] : names)
            for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
    return lines;
}

// A signed container in a scratch directory, with the payloads it carries.
struct Scene {
    ScratchDir dir;
    Layout layout;
    Bytes image, cert, container;
    Paths paths;

    Scene(Layout l, const Signing& s) : layout(l), image(randomBytes(IMAGE_SIZE, 21)) {
        writeFile(dir.file("image"), image);
        std::string certPath = dir.file("signing-cert");
        if (s.cert.empty()) {
            writeFile(certPath, Bytes{});
        } else {
            writeFile(certPath, readFile(fixture(s.cert)));
        }
        cert = readFile(certPath);
        DigitalSign engine;
        int rc = l == Layout::Plain ? engine.sign(dir.file("image"), dir.file("signed"), fixture(s.key), s.type)
                                    : engine.sign(dir.file("image"), dir.file("signed"), fixture(s.key), certPath, s.type);
        EXPECT_EQ(RC_OK, rc);
        container = readFile(dir.file("signed"));
        ::unlink(dir.file("image").c_str());
        ::unlink(dir.file("signed").c_str());
        ::unlink(certPath.c_str());
        paths = Paths{dir.file("package"), fixture(l == Layout::Plain ? "rsa2048.pub" : "ca.pem"),
                      dir.file("image.out"), dir.file("cert.out")};
    }
    uint32_t certOffset() const { return 20; }
    uint32_t imageOffset() const { return layout == Layout::Plain ? 20 : 24 + static_cast<uint32_t>(cert.size()); }
    uint32_t signLenOffset() const { return imageOffset() + IMAGE_SIZE; }
    uint32_t packageSizeOffset() const { return imageOffset() - 4; }
};

void expectOutput(const std::string& path, Out out, const Bytes& payload, const Bytes& package, uint32_t offset) {
    switch (out) {
        case Out::Absent:
            EXPECT_FALSE(exists(path)) << path;
            break;
        case Out::Payload:
            ASSERT_TRUE(exists(path)) << path;
            EXPECT_EQ(payload, readFile(path)) << path;
            break;
        case Out::Tail:
            ASSERT_TRUE(exists(path)) << path;
            EXPECT_EQ(Bytes(package.begin() + offset, package.end()), readFile(path)) << path;
            break;
        case Out::Device:
            break;
    }
}

using Mutation = std::function<void(Scene&, Bytes&)>;
// The same change, with the CRC-32 mended after it so that the checks behind
// the checksum are reached.
Mutation mended(Mutation m) {
    return [m](Scene& s, Bytes& b) {
        m(s, b);
        fixCrc(b);
    };
}

struct Case {
    const char* name;
    std::vector<Layout> layouts;
    Mutation mutate;                      // on the container bytes; may be empty
    std::function<void(Scene&)> arrange;  // on the paths; may be empty
    int rc;
    std::vector<std::string> lines;  // after the isAvailable line
    Out image;
    Out cert = Out::Absent;
    std::optional<Signing> signing = std::nullopt;  // else the layout's default
};

const Signing PLAIN_SIGNING{"rsa2048.key", "dev.pem", SIGN_TYPE_1};
const Signing CERT_SIGNING{"dev.key", "dev.pem", SIGN_TYPE_DEV};

const std::string NOT_FORMAL = "tessel, DigitalSign::verifyFromBuffer, Image verify failed, not formal image.\n";
const std::string FINAL_FAILED = "tessel, Buffer::{verifier}, error EVP_VerifyFinal\n";
const std::string WORD_FAILED = "tessel, Buffer::readUint32FromBuf, fread content failed.\n";
const std::string SIZE_FAILED = "tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf package_size failed.\n";
const std::string SIGN_LEN_FAILED = "tessel, DigitalSign::verifyFromBuffer, readUint32FromBuf sign_len failed.\n";
const std::string COPY_FAILED = "tessel, DigitalSign::verifyFromBuffer, writeBufToFile failed.\n";
const std::string CHAIN_FAILED = "tessel, DigitalSign::verifyFromBuffer, verify developer cert failed, dev_cert_path : {cert}\n";

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        for (Layout layout : c.layouts) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(layout));
            Scene s(layout, c.signing ? *c.signing : layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
            Bytes package = s.container;
            if (c.mutate) c.mutate(s, package);
            writeFile(s.paths.package, package);
            if (c.arrange) c.arrange(s);

            LogCapture log;
            EXPECT_EQ(c.rc, streamVerify(layout, s.paths));
            std::vector<std::string> lines{AVAILABLE};
            for (const std::string& l : expand(c.lines, s.paths, layout)) lines.push_back(l);
            EXPECT_EQ(lines, log.lines());
            EXPECT_FALSE(exists(tmpNameFor(s.paths.package)));
            expectOutput(s.paths.imageOut, c.image, s.image, package, s.imageOffset());
            if (layout == Layout::Cert) expectOutput(s.paths.certOut, c.cert, s.cert, package, s.certOffset());
            if (layout == Layout::Plain) {
                EXPECT_FALSE(exists(s.paths.certOut));
            }
        }
    }
}

const std::vector<Layout> BOTH{Layout::Plain, Layout::Cert};

}  // namespace

// Rows that both layouts share: the package itself, the header and the CRC.
TEST(StreamVerify, PackageHeaderAndChecksumRows) {
    runCases({
        {"a valid package", BOTH, nullptr, nullptr, RC_OK, {}, Out::Payload, Out::Payload},
        {"bytes after the signature, CRC mended", BOTH,
         mended([](Scene&, Bytes& b) { b.insert(b.end(), {1, 2, 3}); }), nullptr, RC_OK, {}, Out::Payload,
         Out::Payload},
        {"the package is missing", BOTH, nullptr,
         [](Scene& s) { ::unlink(s.paths.package.c_str()); }, RC_OPEN_FAILED,
         {"tessel, Buffer::readFileToBuf, can not open {package}\n"}, Out::Absent},
        {"the package cannot be read", BOTH, nullptr,
         [](Scene& s) { ::mkdir((s.paths.package = s.dir.file("adir")).c_str(), 0700); }, RC_READ_FAILED,
         {"tessel, Buffer::readFileToBuf, fread failure, file : {package}\n"}, Out::Absent},
        {"an empty package", BOTH, [](Scene&, Bytes& b) { b.clear(); }, nullptr, RC_READ_FAILED,
         {"tessel, Buffer::readPackageHeaderFromBuf, fread content failed.\n"}, Out::Absent},
        {"15 bytes", BOTH, [](Scene&, Bytes& b) { b.resize(15); }, nullptr, RC_READ_FAILED,
         {"tessel, Buffer::readPackageHeaderFromBuf, fread content failed.\n"}, Out::Absent},
        {"a wrong magic", BOTH, [](Scene&, Bytes& b) { b[3] = 'X'; }, nullptr, RC_BAD_MAGIC,
         {"tessel, DigitalSign::verifyFromBuffer, Invalid image block.\n"}, Out::Absent},
        {"a wrong magic and version 2", BOTH,
         [](Scene&, Bytes& b) {
             b[0] = 'X';
             putLe32(b, 8, 2);
         },
         nullptr, RC_BAD_MAGIC, {"tessel, DigitalSign::verifyFromBuffer, Invalid image block.\n"}, Out::Absent},
        {"version 2, CRC not mended: the version is told first", BOTH, [](Scene&, Bytes& b) { putLe32(b, 8, 2); },
         nullptr, RC_VERSION_TOO_NEW,
         {"tessel, DigitalSign::verifyFromBuffer, Router version is too low, need to upgrade.\n"}, Out::Absent},
        {"a payload byte changed", BOTH, [](Scene& s, Bytes& b) { b[s.imageOffset() + 10] ^= 1; }, nullptr,
         RC_BAD_CHECKSUM, {"tessel, DigitalSign::verifyFromBuffer, Image checksum is invalid.\n"}, Out::Absent},
        {"the last signature byte changed", BOTH, [](Scene&, Bytes& b) { b.back() ^= 1; }, nullptr, RC_BAD_CHECKSUM,
         {"tessel, DigitalSign::verifyFromBuffer, Image checksum is invalid.\n"}, Out::Absent},
        {"bytes after the signature, CRC not mended", BOTH, [](Scene&, Bytes& b) { b.push_back(0); }, nullptr,
         RC_BAD_CHECKSUM, {"tessel, DigitalSign::verifyFromBuffer, Image checksum is invalid.\n"}, Out::Absent},
        {"16 bytes with a valid header", BOTH, mended([](Scene&, Bytes& b) { b.resize(16); }), nullptr,
         RC_READ_FAILED, {WORD_FAILED, SIZE_FAILED}, Out::Absent},
        {"19 bytes with a valid header", BOTH, mended([](Scene&, Bytes& b) { b.resize(19); }), nullptr,
         RC_READ_FAILED, {WORD_FAILED, SIZE_FAILED}, Out::Absent},
        // Version 0 passes the version test, but the signature covers it.
        {"version 0, CRC mended", BOTH, mended([](Scene&, Bytes& b) { putLe32(b, 8, 0); }), nullptr,
         RC_SIGNATURE_INVALID, {FINAL_FAILED, NOT_FORMAL}, Out::Payload, Out::Payload},
        {"signType changed, CRC mended", BOTH, mended([](Scene&, Bytes& b) { putLe32(b, 12, 2); }), nullptr,
         RC_SIGNATURE_INVALID, {FINAL_FAILED, NOT_FORMAL}, Out::Payload, Out::Payload},
    });
}

// Rows of the length words, the payloads and the signature.
TEST(StreamVerify, LengthPayloadAndSignatureRows) {
    runCases({
        {"package_size past the data", BOTH,
         mended([](Scene& s, Bytes& b) { putLe32(b, s.packageSizeOffset(), 5000); }), nullptr, RC_READ_FAILED,
         {COPY_FAILED}, Out::Tail, Out::Payload},
        {"package_size whose next offset is just below 2^31", BOTH,
         mended([](Scene& s, Bytes& b) { putLe32(b, s.packageSizeOffset(), 0x7FFFFFFFu - 4 - s.imageOffset()); }),
         nullptr, RC_READ_FAILED, {COPY_FAILED}, Out::Tail, Out::Payload},
        {"package_size whose next offset reaches 2^31", BOTH,
         mended([](Scene& s, Bytes& b) { putLe32(b, s.packageSizeOffset(), 0x80000000u - 4 - s.imageOffset()); }),
         nullptr, RC_OUT_OF_BOUNDS, {"tessel, DigitalSign::verifyFromBuffer, package_size out of bounds.\n"},
         Out::Absent, Out::Payload},
        {"package_size 0xFFFFFFFF", BOTH,
         mended([](Scene& s, Bytes& b) { putLe32(b, s.packageSizeOffset(), 0xFFFFFFFFu); }), nullptr,
         RC_OUT_OF_BOUNDS, {"tessel, DigitalSign::verifyFromBuffer, package_size out of bounds.\n"}, Out::Absent,
         Out::Payload},
        {"the file ends after the image", BOTH, mended([](Scene& s, Bytes& b) { b.resize(s.signLenOffset()); }),
         nullptr, RC_READ_FAILED, {WORD_FAILED, SIGN_LEN_FAILED}, Out::Payload, Out::Payload},
        {"sign_len 0 and nothing after it", BOTH,
         mended([](Scene& s, Bytes& b) {
             b.resize(s.signLenOffset() + 4);
             putLe32(b, s.signLenOffset(), 0);
         }),
         nullptr, RC_SIGNATURE_INVALID, {FINAL_FAILED, NOT_FORMAL}, Out::Payload, Out::Payload},
        {"sign_len 256 and nothing after it", BOTH,
         mended([](Scene& s, Bytes& b) { b.resize(s.signLenOffset() + 4); }), nullptr, RC_READ_FAILED, {},
         Out::Payload, Out::Payload},
        {"the signature cut short", BOTH, mended([](Scene&, Bytes& b) { b.resize(b.size() - 1); }), nullptr,
         RC_READ_FAILED, {}, Out::Payload, Out::Payload},
        {"sign_len 4096: read, and refused by the check", BOTH,
         mended([](Scene& s, Bytes& b) {
             putLe32(b, s.signLenOffset(), 4096);
             b.resize(s.signLenOffset() + 4 + 4096, 0);
         }),
         nullptr, RC_SIGNATURE_INVALID, {FINAL_FAILED, NOT_FORMAL}, Out::Payload, Out::Payload},
        // Enough bytes follow that a reader without the bound would overrun
        // its 4096-byte area.
        {"sign_len 4097", BOTH,
         mended([](Scene& s, Bytes& b) {
             putLe32(b, s.signLenOffset(), 4097);
             b.resize(s.signLenOffset() + 4 + 8192, 0xAB);
         }),
         nullptr, RC_READ_FAILED, {"tessel, DigitalSign::verifyFromBuffer, sign_len out of bounds.\n"}, Out::Payload,
         Out::Payload},
        {"sign_len 0xFFFFFFFF", BOTH,
         mended([](Scene& s, Bytes& b) { putLe32(b, s.signLenOffset(), 0xFFFFFFFFu); }), nullptr, RC_READ_FAILED,
         {"tessel, DigitalSign::verifyFromBuffer, sign_len out of bounds.\n"}, Out::Payload, Out::Payload},
        {"a signature byte changed, CRC mended", BOTH, mended([](Scene&, Bytes& b) { b[b.size() - 9] ^= 0x40; }),
         nullptr, RC_SIGNATURE_INVALID, {FINAL_FAILED, NOT_FORMAL}, Out::Payload, Out::Payload},
        {"the image output cannot be opened", BOTH, nullptr,
         [](Scene& s) { s.paths.imageOut = s.dir.file("none/image.out"); }, RC_OPEN_FAILED,
         {"tessel, Buffer::writeBufToFile, can not open {image}\n", COPY_FAILED}, Out::Absent, Out::Payload},
        {"the image output's device is full", BOTH, nullptr,
         [](Scene& s) { ::symlink("/dev/full", (s.paths.imageOut = s.dir.file("full")).c_str()); },
         RC_WRITE_FAILED, {"tessel, Buffer::writeBufToFile, fwrite content failed.\n", COPY_FAILED}, Out::Device,
         Out::Payload},
    });
}

TEST(StreamVerify, PlainLayoutKeyRows) {
    const std::vector<Layout> plain{Layout::Plain};
    runCases({
        {"another public key", plain, nullptr, [](Scene& s) { s.paths.key = fixture("ca.pub"); },
         RC_SIGNATURE_INVALID, {FINAL_FAILED, NOT_FORMAL}, Out::Payload},
        {"the public key is missing", plain, nullptr, [](Scene& s) { s.paths.key = s.dir.file("missing"); },
         RC_SIGNATURE_INVALID, {"tessel, Buffer::verifyImg, error fopen public key \n", NOT_FORMAL}, Out::Payload},
        {"a certificate in place of the public key", plain, nullptr,
         [](Scene& s) { s.paths.key = fixture("ca.pem"); }, RC_SIGNATURE_INVALID,
         {"tessel, Buffer::verifyImg, error PEM_read_RSAPublicKey\n", NOT_FORMAL}, Out::Payload},
        {"an EC public key", plain, nullptr, [](Scene& s) { s.paths.key = fixture("ec.pub"); },
         RC_SIGNATURE_INVALID, {"tessel, Buffer::verifyImg, error PEM_read_RSAPublicKey\n", NOT_FORMAL},
         Out::Payload},
    });
}

TEST(StreamVerify, CertificateLayoutRows) {
    const std::vector<Layout> cert{Layout::Cert};
    runCases({
        {"cert_size past the data", cert, mended([](Scene&, Bytes& b) { putLe32(b, 16, 5000); }), nullptr,
         RC_READ_FAILED, {COPY_FAILED}, Out::Absent, Out::Tail},
        {"cert_size whose next offset is just below 2^31", cert,
         mended([](Scene&, Bytes& b) { putLe32(b, 16, 0x7FFFFFFFu - 24); }), nullptr, RC_READ_FAILED, {COPY_FAILED},
         Out::Absent, Out::Tail},
        {"cert_size whose next offset reaches 2^31", cert,
         mended([](Scene&, Bytes& b) { putLe32(b, 16, 0x80000000u - 24); }), nullptr, RC_OUT_OF_BOUNDS,
         {"tessel, DigitalSign::verifyFromBuffer, cert_size out of bounds.\n"}, Out::Absent, Out::Absent},
        {"the certificate output cannot be opened", cert, nullptr,
         [](Scene& s) { s.paths.certOut = s.dir.file("none/cert.out"); }, RC_OPEN_FAILED,
         {"tessel, Buffer::writeBufToFile, can not open {cert}\n", COPY_FAILED}, Out::Absent, Out::Absent},
        {"the file ends after the certificate", cert,
         mended([](Scene& s, Bytes& b) { b.resize(s.packageSizeOffset()); }), nullptr, RC_READ_FAILED,
         {WORD_FAILED, SIZE_FAILED}, Out::Absent, Out::Payload},
        {"a developer certificate of another CA", cert, nullptr, nullptr, RC_DEV_CERT_INVALID, {CHAIN_FAILED},
         Out::Absent, Out::Payload, Signing{"dev2.key", "dev2.pem", SIGN_TYPE_DEV}},
        {"an expired developer certificate", cert, nullptr, nullptr, RC_DEV_CERT_INVALID, {CHAIN_FAILED},
         Out::Absent, Out::Payload, Signing{"dev.key", "dev-expired.pem", SIGN_TYPE_DEV}},
        {"a self-signed developer certificate", cert, nullptr, nullptr, RC_DEV_CERT_INVALID, {CHAIN_FAILED},
         Out::Absent, Out::Payload, Signing{"rogue.key", "self-signed.pem", SIGN_TYPE_DEV}},
        {"an empty developer certificate", cert, nullptr, nullptr, RC_DEV_CERT_INVALID,
         {"tessel, VerifyDCChain::verify, loadCertfile failed, certFile : {cert}.\n", CHAIN_FAILED}, Out::Absent,
         Out::Payload, Signing{"dev.key", "", SIGN_TYPE_DEV}},
        {"the CA certificate is missing", cert, nullptr, [](Scene& s) { s.paths.key = s.dir.file("missing"); },
         RC_DEV_CERT_INVALID,
         {"tessel, VerifyDCChain::init, loadCertfile false, cert path : {ca}.\n", CHAIN_FAILED}, Out::Absent,
         Out::Payload},
        {"type 1 signed with the CA's key: the certificate is not examined", cert, nullptr, nullptr, RC_OK, {},
         Out::Payload, Out::Payload, Signing{"ca.key", "dev2.pem", SIGN_TYPE_1}},
        {"type 2 signed with the CA's key", cert, nullptr, nullptr, RC_OK, {}, Out::Payload, Out::Payload,
         Signing{"ca.key", "dev.pem", SIGN_TYPE_2}},
        {"type 7 signed with the CA's key", cert, nullptr, nullptr, RC_OK, {}, Out::Payload, Out::Payload,
         Signing{"ca.key", "self-signed.pem", static_cast<SignType>(7)}},
        {"type 1 signed with the developer's key", cert, nullptr, nullptr, RC_SIGNATURE_INVALID,
         {FINAL_FAILED, NOT_FORMAL}, Out::Payload, Out::Payload, Signing{"dev.key", "dev.pem", SIGN_TYPE_1}},
        {"type 1 and the CA certificate is missing", cert, nullptr,
         [](Scene& s) { s.paths.key = s.dir.file("missing"); }, RC_SIGNATURE_INVALID,
         {"tessel, Buffer::verifyImgFromCert, error fopen public key \n", NOT_FORMAL}, Out::Payload, Out::Payload,
         Signing{"ca.key", "dev.pem", SIGN_TYPE_1}},
    });
}

TEST(StreamVerify, TheExportedEntryPointIsThePlainLayoutVerifier) {
    Scene s(Layout::Plain, PLAIN_SIGNING);
    writeFile(s.paths.package, s.container);
    LogCapture log;
    EXPECT_EQ(RC_OK, verifyUsbDeploy(s.paths.package, s.paths.imageOut, fixture("rsa2048.pub")));
    EXPECT_EQ(std::vector<std::string>{AVAILABLE}, log.lines());
    EXPECT_EQ(s.image, readFile(s.paths.imageOut));
    log.clear();
    EXPECT_EQ(RC_SIGNATURE_INVALID, verifyUsbDeploy(s.paths.package, s.paths.imageOut, fixture("ca.pub")));
    EXPECT_EQ((std::vector<std::string>{AVAILABLE, "tessel, Buffer::verifyImg, error EVP_VerifyFinal\n", NOT_FORMAL}),
              log.lines());
    EXPECT_EQ((std::vector<std::string>{"image.out", "package"}), s.dir.entries());
}

// In a child whose files cannot grow past 1 MiB: a package of 2 MiB cannot
// be copied in, and packages of 2^31 bytes or more are refused before the
// copy (which would fail as a write).
TEST(StreamVerify, CopyingThePackageInFailsAsAWriteUnlessItIsRefusedFirst) {
    constexpr uint64_t LIMIT = 1 << 20;
    for (Layout layout : BOTH) {
        // The last size's low 32 bits are those of the valid container.
        for (uint64_t size : {2 * LIMIT, uint64_t(1) << 31, (uint64_t(1) << 32) + 1}) {
            Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
            if (size > (uint64_t(1) << 32)) size = (uint64_t(1) << 32) + s.container.size();
            SCOPED_TRACE(std::string(name(layout)) + ", " + std::to_string(size) + " bytes");
            writeFile(s.paths.package, s.container);
            ASSERT_EQ(0, ::truncate(s.paths.package.c_str(), static_cast<off_t>(size)));
            Report r = runInChild([&] {
                if (!limitFileSize(LIMIT)) return skipReport("setrlimit failed");
                LogCapture log;
                Report out{std::to_string(streamVerify(layout, s.paths))};
                for (const std::string& line : log.lines()) out.push_back(line);
                return out;
            });
            if (skipped(r)) GTEST_SKIP() << r[1];
            Report expected = size == 2 * LIMIT
                                  ? Report{std::to_string(RC_WRITE_FAILED), AVAILABLE,
                                           "tessel, Buffer::readFileToBuf, fwrite content failed.\n"}
                                  : Report{std::to_string(RC_OUT_OF_BOUNDS), AVAILABLE,
                                           "tessel, DigitalSign::verifyFromBuffer, size out of bounds, file : " +
                                               s.paths.package + "\n"};
            EXPECT_EQ(expected, r);
            EXPECT_EQ(std::vector<std::string>{"package"}, s.dir.entries());
        }
    }
}

// --------------------------------------------------------- the temporary name

TEST(StreamVerify, SomethingPlantedAtTheTemporaryNameIsNeitherFollowedNorTouched) {
    for (Layout layout : BOTH) {
        for (const std::string kind : {"file", "link", "dangling link"}) {
            SCOPED_TRACE(kind + ", " + name(layout));
            Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
            writeFile(s.paths.package, s.container);
            std::string tmp = tmpNameFor(s.paths.package), target = s.dir.file("target");
            ASSERT_TRUE(plantAt(kind, tmp, target));
            std::vector<std::string> before = s.dir.entries();
            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, streamVerify(layout, s.paths));
            EXPECT_EQ(std::vector<std::string>{NO_TMP_FILE}, log.lines());
            EXPECT_EQ(before, s.dir.entries());  // no output either
            EXPECT_TRUE(plantUntouched(kind, tmp, target));  // nothing created or changed through it
        }
    }
}

// ------------------------------------------ directories that refuse new files

namespace {

int memoryVerify(Layout layout, const Paths& p) {
    DigitalSign engine;
    return layout == Layout::Plain ? engine.verify(p.package, p.key, p.imageOut)
                                   : engine.verify(p.package, p.key, p.imageOut, p.certOut);
}

}  // namespace

// Root ignores permission bits, so these directories refuse new files by
// other means.  The in-memory verifier reads the package all the same.
TEST(StreamVerify, APackageWhereNoFileCanBeCreatedFailsRightAfterTheFirstLine) {
    for (Layout layout : BOTH) {
        SCOPED_TRACE(name(layout));
        Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
        writeFile(s.paths.package, s.container);
        int fd = ::open(s.paths.package.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const std::pair<const char*, std::string> places[] = {
            {"a package under /proc", "/proc/self/fd/" + std::to_string(fd)},
            {"a directory that does not exist", s.dir.file("none/package")},
        };
        for (const auto& [what, package] : places) {
            SCOPED_TRACE(what);
            Paths p = s.paths;
            p.package = package;
            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, streamVerify(layout, p));
            EXPECT_EQ(std::vector<std::string>{NO_TMP_FILE}, log.lines());
            EXPECT_EQ(std::vector<std::string>{"package"}, s.dir.entries());
        }
        Paths viaProc = s.paths;
        viaProc.package = places[0].second;
        EXPECT_EQ(RC_OK, memoryVerify(layout, viaProc));
        EXPECT_EQ(s.image, readFile(s.paths.imageOut));
        ::close(fd);
    }
}

TEST(StreamVerify, APackageOnAReadOnlyMountFailsRightAfterTheFirstLine) {
    for (Layout layout : BOTH) {
        SCOPED_TRACE(name(layout));
        Scene s(layout, layout == Layout::Plain ? PLAIN_SIGNING : CERT_SIGNING);
        std::string ro = s.dir.file("ro");
        ASSERT_EQ(0, ::mkdir(ro.c_str(), 0700));
        Paths p = s.paths;
        p.package = ro + "/package";
        writeFile(p.package, s.container);
        Report r = runInChild([&] {
            std::string why = makeReadOnly(ro);
            if (!why.empty()) return skipReport(why);
            LogCapture log;
            Report out{std::to_string(streamVerify(layout, p))};
            for (const std::string& line : log.lines()) out.push_back(line);
            out.push_back(std::to_string(memoryVerify(layout, p)));
            out.push_back(exists(p.imageOut) && readFile(p.imageOut) == s.image ? "image written" : "no image");
            return out;
        });
        if (skipped(r)) GTEST_SKIP() << "no read-only bind mount here: " << r[1];
        EXPECT_EQ((Report{std::to_string(RC_OPEN_FAILED), NO_TMP_FILE, std::to_string(RC_OK), "image written"}), r);
    }
}
