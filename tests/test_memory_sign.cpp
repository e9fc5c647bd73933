// In-memory signing: the container bytes against independent tools (zlib's
// CRC-32, the openssl command), the pass phrase that is never asked for, and
// signImg on its own.  The failures both engines share are in
// test_engines_sign.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }


uint32_t zlibCrcOfTail(const Bytes& container) {
    Bytes copy = container;
    fixCrc(copy);
    return le32(copy, 4);
}

int signPlain(const std::string& image, const std::string& out, const std::string& key, SignType type) {
    DigitalSign engine;
    return engine.sign(image, out, key, type);
}

int signCert(const std::string& image, const std::string& out, const std::string& key, const std::string& cert,
             SignType type) {
    DigitalSign engine;
    return engine.sign(image, out, key, cert, type);
}

// ------------------------------------------------------------ the container

TEST(MemorySign, WorkedExampleIsByteForByteTheDocumentedContainer) {
    ScratchDir dir;
    writeFile(dir.file("img"), std::string("abc"));
    LogCapture log;
    ASSERT_EQ(RC_OK, signPlain(dir.file("img"), dir.file("pkg"), fixture("rsa2048.key"), SIGN_TYPE_1));
    EXPECT_EQ(Lines{}, log.lines());
    Bytes pkg = readFile(dir.file("pkg"));
    ASSERT_EQ(283u, pkg.size());

    Bytes expected = {0x52, 0x55, 0x4E, 0x45,  // magic "RUNE"
                      0,    0,    0,    0,     // crc, filled in below with zlib's
                      1,    0,    0,    0,     // version
                      1,    0,    0,    0,     // signType
                      3,    0,    0,    0,     // package_size
                      0x61, 0x62, 0x63,        // image
                      0x00, 0x01, 0x00, 0x00}; // sign_len 256, unaligned at 23
    Bytes sig = toolSignSha1(dir, fixture("rsa2048.key"), slice(expected, 8, 23));
    ASSERT_EQ(256u, sig.size());
    expected.insert(expected.end(), sig.begin(), sig.end());
    fixCrc(expected);
    EXPECT_EQ(expected, pkg);
    EXPECT_TRUE(toolVerifiesSha1(dir, fixture("rsa2048.pub"), slice(pkg, 8, 23), slice(pkg, 27, 283)));
}

TEST(MemorySign, CertificateLayoutMatchesZlibAndOpenssl) {
    ScratchDir dir;
    Bytes image = randomBytes(70001, 7);
    writeFile(dir.file("img"), image);
    Bytes cert = readFile(fixture("dev.pem"));
    ASSERT_EQ(RC_OK, signCert(dir.file("img"), dir.file("pkg"), fixture("dev.key"), fixture("dev.pem"),
                              SIGN_TYPE_DEV));
    Bytes pkg = readFile(dir.file("pkg"));
    const size_t c = cert.size(), n = image.size();
    ASSERT_EQ(28 + c + n + 256, pkg.size());
    EXPECT_EQ(PACKAGE_MAGIC, le32(pkg, 0));
    EXPECT_EQ(zlibCrcOfTail(pkg), le32(pkg, 4));
    EXPECT_EQ(1u, le32(pkg, 8));
    EXPECT_EQ(0u, le32(pkg, 12));
    EXPECT_EQ(c, le32(pkg, 16));
    EXPECT_EQ(cert, slice(pkg, 20, 20 + c));
    EXPECT_EQ(n, le32(pkg, 20 + c));
    EXPECT_EQ(image, slice(pkg, 24 + c, 24 + c + n));
    EXPECT_EQ(256u, le32(pkg, 24 + c + n));
    Bytes covered = slice(pkg, 8, 24 + c + n);
    Bytes sig = slice(pkg, 28 + c + n, pkg.size());
    EXPECT_EQ(toolSignSha1(dir, fixture("dev.key"), covered), sig);
    EXPECT_TRUE(toolVerifiesSha1(dir, fixture("dev.pub"), covered, sig));
}

TEST(MemorySign, KeySizesGiveTheirSignatureLengths) {
    struct Row {
        const char* key;
        size_t sigLen;
    };
    const Row rows[] = {{"rsa1024", 128}, {"rsa2048", 256}, {"rsa4096", 512}};
    ScratchDir dir;
    Bytes image = randomBytes(1000, 3);
    writeFile(dir.file("img"), image);
    const size_t c = readFile(fixture("dev.pem")).size(), n = image.size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        const std::string key = fixture(std::string(row.key) + ".key"), pub = fixture(std::string(row.key) + ".pub");

        ASSERT_EQ(RC_OK, signPlain(dir.file("img"), dir.file("plain"), key, SIGN_TYPE_2));
        Bytes plain = readFile(dir.file("plain"));
        ASSERT_EQ(24 + n + row.sigLen, plain.size());
        EXPECT_EQ(row.sigLen, le32(plain, 20 + n));
        EXPECT_TRUE(toolVerifiesSha1(dir, pub, slice(plain, 8, 20 + n), slice(plain, 24 + n, plain.size())));
        DigitalSign engine;
        EXPECT_EQ(RC_OK, engine.verify(dir.file("plain"), pub, dir.file("out")));
        EXPECT_EQ(image, readFile(dir.file("out")));

        ASSERT_EQ(RC_OK, signCert(dir.file("img"), dir.file("cert"), key, fixture("dev.pem"), SIGN_TYPE_2));
        Bytes cert = readFile(dir.file("cert"));
        ASSERT_EQ(28 + c + n + row.sigLen, cert.size());
        EXPECT_EQ(row.sigLen, le32(cert, 24 + c + n));
        EXPECT_TRUE(toolVerifiesSha1(dir, pub, slice(cert, 8, 24 + c + n), slice(cert, 28 + c + n, cert.size())));
    }
}

TEST(MemorySign, EmptyPayloadsGiveValidContainers) {
    ScratchDir dir;
    writeFile(dir.file("empty"), std::string());
    const size_t c = readFile(fixture("dev.pem")).size();

    ASSERT_EQ(RC_OK, signPlain(dir.file("empty"), dir.file("plain"), fixture("rsa2048.key"), SIGN_TYPE_1));
    Bytes plain = readFile(dir.file("plain"));
    ASSERT_EQ(24u + 256, plain.size());
    EXPECT_EQ(0u, le32(plain, 16));
    EXPECT_EQ(zlibCrcOfTail(plain), le32(plain, 4));
    EXPECT_TRUE(toolVerifiesSha1(dir, fixture("rsa2048.pub"), slice(plain, 8, 20), slice(plain, 24, plain.size())));

    ASSERT_EQ(RC_OK, signCert(dir.file("empty"), dir.file("cert"), fixture("dev.key"), fixture("dev.pem"),
                              SIGN_TYPE_DEV));
    Bytes cert = readFile(dir.file("cert"));
    ASSERT_EQ(28 + c + 256, cert.size());
    EXPECT_EQ(0u, le32(cert, 20 + c));
    EXPECT_TRUE(toolVerifiesSha1(dir, fixture("dev.pub"), slice(cert, 8, 24 + c), slice(cert, 28 + c, cert.size())));

    // An empty certificate as well: the covered range is the 16 fixed bytes.
    ASSERT_EQ(RC_OK, signCert(dir.file("empty"), dir.file("bare"), fixture("ca.key"), dir.file("empty"),
                              SIGN_TYPE_1));
    Bytes bare = readFile(dir.file("bare"));
    ASSERT_EQ(28u + 256, bare.size());
    EXPECT_EQ(0u, le32(bare, 16));
    EXPECT_EQ(0u, le32(bare, 20));
    EXPECT_TRUE(toolVerifiesSha1(dir, fixture("ca.pub"), slice(bare, 8, 24), slice(bare, 28, bare.size())));
}

TEST(MemorySign, TypeIsStoredUnvalidatedInBothLayouts) {
    ScratchDir dir;
    writeFile(dir.file("img"), std::string("image"));
    for (uint32_t type : {0u, 2u, 7u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(RC_OK, signPlain(dir.file("img"), dir.file("plain"), fixture("rsa1024.key"),
                                   static_cast<SignType>(type)));
        EXPECT_EQ(type, le32(readFile(dir.file("plain")), 12));
        ASSERT_EQ(RC_OK, signCert(dir.file("img"), dir.file("cert"), fixture("rsa1024.key"), fixture("dev.pem"),
                                  static_cast<SignType>(type)));
        EXPECT_EQ(type, le32(readFile(dir.file("cert")), 12));
    }
}

TEST(MemorySign, SignPackageWritesWhatSignWrites) {
    ScratchDir dir;
    writeFile(dir.file("img"), randomBytes(5000, 11));
    LogCapture log;
    ASSERT_EQ(RC_OK, signPackage(dir.file("img"), fixture("dev.pem"), fixture("dev.key"), SIGN_TYPE_DEV,
                                 dir.file("exported")));
    ASSERT_EQ(RC_OK, signCert(dir.file("img"), dir.file("method"), fixture("dev.key"), fixture("dev.pem"),
                              SIGN_TYPE_DEV));
    EXPECT_EQ(readFile(dir.file("method")), readFile(dir.file("exported")));
    EXPECT_EQ(Lines{}, log.lines());

    // A failure: the same code and the same lines, naming the certificate.
    log.clear();
    EXPECT_EQ(RC_OPEN_FAILED, signPackage(dir.file("img"), dir.file("nocert"), fixture("dev.key"), SIGN_TYPE_DEV,
                                          dir.file("exported2")));
    Lines exported = log.lines();
    log.clear();
    EXPECT_EQ(RC_OPEN_FAILED, signCert(dir.file("img"), dir.file("method2"), fixture("dev.key"), dir.file("nocert"),
                                       SIGN_TYPE_DEV));
    EXPECT_EQ(log.lines(), exported);
    EXPECT_EQ((Lines{fmt("tessel, DigitalSign::signPrepare, can not open %s\n", dir.file("nocert").c_str()),
                     "tessel, DigitalSign::sign, prepareSign failed.\n"}),
              exported);
}

// OpenSSL's own prompt reads the pass phrase from standard input when there is
// no terminal.  The child below has no terminal and the right pass phrase on
// its standard input, so only a refusing callback makes the signing fail (and
// a prompting one cannot hang the suite on a developer's terminal).
TEST(MemorySign, EncryptedKeyIsRefusedWithoutReadingInput) {
    ScratchDir dir;
    writeFile(dir.file("img"), std::string("image"));
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ASSERT_EQ(7, ::write(fds[1], "secret\n", 7));
    ::close(fds[1]);
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid();
        ::dup2(fds[0], 0);
        std::clearerr(stdin);  // an earlier read in this process may have met the end
        LogCapture log;
        int rc = signPlain(dir.file("img"), dir.file("out"), fixture("rsa2048-encrypted.key"), SIGN_TYPE_1);
        std::ofstream lines(dir.file("lines"));
        for (const std::string& l : log.lines()) lines << l;
        lines.close();
        ::_exit(rc);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(RC_SIGN_FAILED, WEXITSTATUS(status));
    Bytes lines = readFile(dir.file("lines"));
    EXPECT_EQ("tessel, DigitalSign::signImg, error PEM_read_RSAPrivateKey\n"
              "tessel, DigitalSign::sign, Image signing failed.\n",
              std::string(lines.begin(), lines.end()));
    EXPECT_FALSE(exists(dir.file("out")));
}

// signImg on its own: the signature area is filled only with the signature,
// and an unusable key leaves it alone.
TEST(MemorySign, SignImgWritesOnlyTheSignature) {
    ScratchDir dir;
    unsigned char data[] = "covered bytes";
    std::vector<unsigned char> area(SIGNATURE_MAX + 16, 0xA5);
    DigitalSign engine;
    int len = engine.signImg(data, 13, area.data(), fixture("rsa1024.key").c_str());
    ASSERT_EQ(128, len);
    EXPECT_EQ(toolSignSha1(dir, fixture("rsa1024.key"), Bytes(data, data + 13)), slice(area, 0, 128));
    for (size_t i = 128; i < area.size(); ++i) ASSERT_EQ(0xA5, area[i]) << i;

    std::vector<unsigned char> untouched(SIGNATURE_MAX, 0x5A);
    LogCapture log;
    EXPECT_EQ(-1, engine.signImg(data, 13, untouched.data(), fixture("ec.key").c_str()));
    EXPECT_EQ(Lines{"tessel, DigitalSign::signImg, error PEM_read_RSAPrivateKey\n"}, log.lines());
    EXPECT_EQ(std::vector<unsigned char>(SIGNATURE_MAX, 0x5A), untouched);
}

}  // namespace
