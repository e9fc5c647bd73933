// In-memory verification, both layouts: the order of the header checks, the
// failure tables with their exact log lines, the files each failure leaves
// behind, the bounds of every length word, and the signature type query.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/openssl_oracle.h"
#include "support/log_capture.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes word(uint32_t v) {
    Bytes b(4);
    putLe32(b, 0, v);
    return b;
}

// Applies `change` to a copy and recomputes the CRC with zlib.
Bytes mended(Bytes b, const std::function<void(Bytes&)>& change) {
    change(b);
    fixCrc(b);
    return b;
}

const std::string kFormal = "tessel, DigitalSign::verify, Image verify failed, not formal image.\n";
const std::string kKeyFinal = "tessel, DigitalSign::verifyImg, error EVP_VerifyFinal\n";
const std::string kCertFinal = "tessel, DigitalSign::verifyImgFromCert, error EVP_VerifyFinal\n";
const std::string kCertNotRsa = "tessel, DigitalSign::verifyImgFromCert, error X509_get_pubkey\n";
const std::string kWriteFailed = "tessel, DigitalSign::verify, writeBufToFile failed.\n";
const std::string kSignLenBounds = "tessel, DigitalSign::verify, sign_len out of bounds.\n";
const std::string kBadMagic = "tessel, DigitalSign::verify, Invalid image block.\n";
const std::string kUntouched = "left here before the call";

std::string devCertFailed(const std::string& path) {
    return fmt("tessel, DigitalSign::verify, verify developer cert failed, dev_cert_path : %s\n", path.c_str());
}

// What an output path holds after a call.
struct FileIs {
    enum Kind { Untouched, Holds, Absent, NotChecked } kind;
    Bytes content;
};
FileIs untouched() { return {FileIs::Untouched, {}}; }
FileIs holds(const Bytes& b) { return {FileIs::Holds, b}; }
FileIs absent() { return {FileIs::Absent, {}}; }
FileIs notChecked() { return {FileIs::NotChecked, {}}; }

void expectFile(const std::string& path, const FileIs& want, const char* what) {
    SCOPED_TRACE(what);
    switch (want.kind) {
        case FileIs::Untouched: EXPECT_EQ(bytesOf(kUntouched), readFile(path)); break;
        case FileIs::Holds: EXPECT_EQ(want.content, readFile(path)); break;
        case FileIs::Absent: EXPECT_FALSE(exists(path)); break;
        case FileIs::NotChecked: break;
    }
}

class MemoryVerify : public ::testing::Test {
protected:
    ScratchDir dir;
    const Bytes image = randomBytes(1000, 21);
    const std::string imageOut = dir.file("image.out");
    const std::string certOut = dir.file("cert.out");

    std::string put(const std::string& name, const Bytes& content) {
        writeFile(dir.file(name), content);
        return dir.file(name);
    }

    Bytes signedPlain(const Bytes& img, const std::string& key, uint32_t type) {
        put("sign.in", img);
        DigitalSign engine;
        EXPECT_EQ(RC_OK, engine.sign(dir.file("sign.in"), dir.file("sign.out"), key, static_cast<SignType>(type)));
        return readFile(dir.file("sign.out"));
    }

    Bytes signedCert(const Bytes& img, const std::string& cert, const std::string& key, uint32_t type) {
        put("sign.in", img);
        DigitalSign engine;
        EXPECT_EQ(RC_OK,
                  engine.sign(dir.file("sign.in"), dir.file("sign.out"), key, cert, static_cast<SignType>(type)));
        return readFile(dir.file("sign.out"));
    }

    // A container laid out and signed here, with openssl making the signature.
    Bytes handBuilt(uint32_t version, uint32_t type, const Bytes* cert, const Bytes& img, const std::string& key) {
        Bytes c = concat(concat(bytesOf("RUNE"), word(0)), concat(word(version), word(type)));
        if (cert) c = concat(concat(c, word(static_cast<uint32_t>(cert->size()))), *cert);
        c = concat(concat(c, word(static_cast<uint32_t>(img.size()))), img);
        Bytes sig = toolSignSha1(dir, key, Bytes(c.begin() + 8, c.end()));
        EXPECT_FALSE(sig.empty());
        c = concat(concat(c, word(static_cast<uint32_t>(sig.size()))), sig);
        fixCrc(c);
        return c;
    }

    int verifyPlain(const std::string& pkg, const std::string& key, const std::string& out) {
        DigitalSign engine;
        return engine.verify(pkg, key, out);
    }
    int verifyCert(const std::string& pkg, const std::string& ca, const std::string& out, const std::string& cert) {
        DigitalSign engine;
        return engine.verify(pkg, ca, out, cert);
    }
};

// One row of a verification table.  Outputs are created with kUntouched
// content before the call unless their expectation is absent or unchecked.
struct Row {
    std::string name;
    std::string package, key;
    int rc;
    Lines lines;
    FileIs image, cert;
    std::string imageOut = "", certOut = "";  // empty: the fixture's paths
};

// Only paths inside the scratch directory are touched: others (/dev/full)
// are system files.
void prepareOutput(const ScratchDir& dir, const std::string& path, const FileIs& want) {
    if (path.compare(0, dir.path().size() + 1, dir.path() + "/") != 0) return;
    ::unlink(path.c_str());
    if (want.kind == FileIs::Untouched || want.kind == FileIs::Holds) writeFile(path, kUntouched);
}

// ------------------------------------------------------------ round trips

TEST_F(MemoryVerify, PlainRoundTripWritesExactlyTheImage) {
    const std::string pkg = put("pkg", signedPlain(image, fixture("rsa2048.key"), SIGN_TYPE_1));
    writeFile(imageOut, kUntouched + kUntouched + std::string(2000, 'x'));  // longer: must be truncated
    LogCapture log;
    EXPECT_EQ(RC_OK, verifyPlain(pkg, fixture("rsa2048.pub"), imageOut));
    EXPECT_EQ(Lines{}, log.lines());
    EXPECT_EQ(image, readFile(imageOut));
}

TEST_F(MemoryVerify, VersionZeroPassesInBothLayouts) {
    const Bytes cert = readFile(fixture("dev.pem"));
    const std::string plain = put("plain", handBuilt(0, SIGN_TYPE_1, nullptr, image, fixture("rsa2048.key")));
    const std::string withCert = put("cert", handBuilt(0, SIGN_TYPE_DEV, &cert, image, fixture("dev.key")));
    LogCapture log;
    EXPECT_EQ(RC_OK, verifyPlain(plain, fixture("rsa2048.pub"), imageOut));
    EXPECT_EQ(image, readFile(imageOut));
    EXPECT_EQ(RC_OK, verifyCert(withCert, fixture("ca.pem"), imageOut, certOut));
    EXPECT_EQ(image, readFile(imageOut));
    EXPECT_EQ(cert, readFile(certOut));
    EXPECT_EQ(Lines{}, log.lines());
}

// Magic, then version, then CRC: a flipped bit anywhere without a mended CRC
// is caught by the first check it reaches, and nothing is written out.
TEST_F(MemoryVerify, EveryFlippedByteIsCaughtByTheHeaderChecks) {
    struct Layout {
        const char* name;
        Bytes pkg;
        bool cert;
    };
    const Layout layouts[] = {{"plain", signedPlain(bytesOf("abc"), fixture("rsa2048.key"), SIGN_TYPE_1), false},
                              {"certificate", signedCert(bytesOf("abc"), fixture("dev.pem"), fixture("dev.key"), 0),
                               true}};
    for (const Layout& layout : layouts) {
        for (size_t offset = 0; offset < layout.pkg.size(); ++offset) {
            SCOPED_TRACE(std::string(layout.name) + " layout, offset " + std::to_string(offset));
            Bytes flipped = layout.pkg;
            flipped[offset] ^= 0x01;
            const std::string pkg = put("flipped", flipped);
            LogCapture log;
            int rc = layout.cert ? verifyCert(pkg, fixture("ca.pem"), imageOut, certOut)
                                 : verifyPlain(pkg, fixture("rsa2048.pub"), imageOut);
            if (offset < 4) {
                ASSERT_EQ(RC_BAD_MAGIC, rc);
                ASSERT_EQ(Lines{kBadMagic}, log.lines());
            } else if (offset >= 9 && offset < 12) {
                ASSERT_EQ(RC_VERSION_TOO_NEW, rc);
                ASSERT_EQ(Lines{"tessel, DigitalSign::verify, Router version is too low, need to upgrade.\n"},
                          log.lines());
            } else {
                ASSERT_EQ(RC_BAD_CHECKSUM, rc);
                ASSERT_EQ(Lines{"tessel, DigitalSign::verify, Image checksum is invalid.\n"}, log.lines());
            }
            ASSERT_FALSE(exists(imageOut));
            ASSERT_FALSE(exists(certOut));
        }
    }
}

// Failures met before any payload, for both overloads: no file is created.
TEST_F(MemoryVerify, PackageAndHeaderFailuresWriteNothing) {
    const Bytes good = signedPlain(image, fixture("rsa2048.key"), SIGN_TYPE_1);
    ASSERT_EQ(0, ::mkdir(dir.file("dir").c_str(), 0700));
    writeFile(dir.file("2g"), std::string());
    ASSERT_EQ(0, ::truncate(dir.file("2g").c_str(), 1ll << 31));
    const std::string missing = dir.file("missing");
    const std::string tooLow = "tessel, DigitalSign::verify, Router version is too low, need to upgrade.\n";
    const std::string prepareFailed = "tessel, DigitalSign::verify, verifyPrepare failed.\n";
    auto loadFailed = [](const std::string& p) {
        return Lines{fmt("tessel, DigitalSign::readFileToBuf, fread failure, file : %s\n", p.c_str()),
                     fmt("tessel, DigitalSign::verify, loadFileToBuf failed, file : %s\n", p.c_str())};
    };
    struct HeaderRow {
        std::string name, package;
        int rc;
        Lines lines;
    };
    const std::vector<HeaderRow> rows = {
        {"missing", missing, RC_OPEN_FAILED,
         {fmt("tessel, DigitalSign::signPrepare, can not open %s\n", missing.c_str()), prepareFailed}},
        {"a directory", dir.file("dir"), RC_READ_FAILED, loadFailed(dir.file("dir"))},
        {"2 GiB", dir.file("2g"), RC_OUT_OF_BOUNDS,
         {fmt("tessel, DigitalSign::verifyPrepare, size out of bounds, file : %s\n", dir.file("2g").c_str()),
          prepareFailed}},
        {"empty", put("empty", {}), RC_BAD_MAGIC, {kBadMagic}},
        {"the magic alone", put("magic", bytesOf("RUNE")), RC_BAD_MAGIC, {kBadMagic}},
        {"15 bytes of a header", put("short", Bytes(good.begin(), good.begin() + 15)), RC_BAD_MAGIC, {kBadMagic}},
        {"wrong magic, wrong version, wrong CRC",
         put("magic-version", mended(good, [](Bytes& b) { b[0] = 'r', putLe32(b, 8, 9), b[4] ^= 1; })),
         RC_BAD_MAGIC, {kBadMagic}},
        {"version 2, wrong CRC", put("v2", [&] {
             Bytes b = mended(good, [](Bytes& x) { putLe32(x, 8, 2); });
             b[4] ^= 1;
             return b;
         }()),
         RC_VERSION_TOO_NEW, {tooLow}},
        {"version 2, mended CRC", put("v2-crc", mended(good, [](Bytes& b) { putLe32(b, 8, 2); })),
         RC_VERSION_TOO_NEW, {tooLow}},
        {"version 0xFFFFFFFF", put("vmax", mended(good, [](Bytes& b) { putLe32(b, 8, 0xFFFFFFFFu); })),
         RC_VERSION_TOO_NEW, {tooLow}},
        {"CRC off by one bit", put("crc", [&] {
             Bytes b = good;
             b[7] ^= 0x80;
             return b;
         }()),
         RC_BAD_CHECKSUM, {"tessel, DigitalSign::verify, Image checksum is invalid.\n"}},
    };
    for (const HeaderRow& row : rows) {
        for (bool certLayout : {false, true}) {
            SCOPED_TRACE(row.name + (certLayout ? ", certificate layout" : ", plain layout"));
            ::unlink(imageOut.c_str());
            ::unlink(certOut.c_str());
            LogCapture log;
            int rc = certLayout ? verifyCert(row.package, fixture("ca.pem"), imageOut, certOut)
                                : verifyPlain(row.package, fixture("rsa2048.pub"), imageOut);
            EXPECT_EQ(row.rc, rc);
            EXPECT_EQ(row.lines, log.lines());
            EXPECT_FALSE(exists(imageOut));
            EXPECT_FALSE(exists(certOut));
        }
    }
}

// A package whose stat size is not what a read yields (see the signing test).
TEST_F(MemoryVerify, PackageThatChangesSizeIsRefused) {
    const std::string grows = "/proc/self/status";
    const std::string shrinks = shortSysFile();
    if (!exists(grows) || shrinks.empty()) GTEST_SKIP() << "needs /proc and a short /sys attribute";
    const std::vector<std::pair<std::string, Lines>> rows = {
        {grows,
         {fmt("tessel, DigitalSign::readFileToBuf, fread failure, file : %s\n", grows.c_str()),
          fmt("tessel, DigitalSign::verify, loadFileToBuf failed, file : %s\n", grows.c_str())}},
        {shrinks, {fmt("tessel, DigitalSign::verify, loadFileToBuf failed, file : %s\n", shrinks.c_str())}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        LogCapture log;
        EXPECT_EQ(RC_READ_FAILED, verifyPlain(row.first, fixture("rsa2048.pub"), imageOut));
        EXPECT_EQ(row.second, log.lines());
        log.clear();
        EXPECT_EQ(RC_READ_FAILED, verifyCert(row.first, fixture("ca.pem"), imageOut, certOut));
        EXPECT_EQ(row.second, log.lines());
        EXPECT_FALSE(exists(imageOut));
        EXPECT_FALSE(exists(certOut));
    }
}

// ------------------------------------------------------------ plain layout

TEST_F(MemoryVerify, PlainLayoutTable) {
    const Bytes good = signedPlain(image, fixture("rsa2048.key"), SIGN_TYPE_1);
    const uint32_t n = static_cast<uint32_t>(image.size());
    const uint32_t signLenAt = 20 + n;
    const uint32_t afterSignLen = static_cast<uint32_t>(good.size()) - (signLenAt + 4);  // 256
    const std::string pub = fixture("rsa2048.pub");
    const Lines badSignature = {kKeyFinal, kFormal};
    const Lines pemFailed = {"tessel, DigitalSign::verifyImg, error PEM_read_RSAPublicKey\n", kFormal};
    const std::string packageSize = "tessel, DigitalSign::verify, readUint32FromBuf package_size failed.\n";
    const std::string signLen = "tessel, DigitalSign::verify, readUint32FromBuf sign_len failed.\n";
    const std::string goodPkg = put("good", good);
    Bytes changedImage = image;
    changedImage[500] ^= 0x40;
    const Bytes filler = randomBytes(5000, 22);
    const std::string noDir = dir.file("nodir/image");

    const std::vector<Row> rows = {
        {"valid", goodPkg, pub, RC_OK, {}, holds(image), notChecked()},
        {"another public key", goodPkg, fixture("rsa1024.pub"), RC_SIGNATURE_INVALID, badSignature, holds(image),
         notChecked()},
        {"public key missing", goodPkg, dir.file("nokey"), RC_SIGNATURE_INVALID,
         {"tessel, DigitalSign::verifyImg, error fopen public key \n", kFormal}, holds(image), notChecked()},
        {"key file holds a private key", goodPkg, fixture("rsa2048.key"), RC_SIGNATURE_INVALID, pemFailed,
         holds(image), notChecked()},
        {"key file holds an EC public key", goodPkg, fixture("ec.pub"), RC_SIGNATURE_INVALID, pemFailed,
         holds(image), notChecked()},
        {"key file holds a certificate", goodPkg, fixture("dev.pem"), RC_SIGNATURE_INVALID, pemFailed, holds(image),
         notChecked()},
        {"image byte changed", put("image-changed", mended(good, [](Bytes& b) { b[520] ^= 0x40; })), pub,
         RC_SIGNATURE_INVALID, badSignature, holds(changedImage), notChecked()},
        {"signType changed", put("type-changed", mended(good, [](Bytes& b) { putLe32(b, 12, 2); })), pub,
         RC_SIGNATURE_INVALID, badSignature, holds(image), notChecked()},
        {"version changed to 0", put("version-0", mended(good, [](Bytes& b) { putLe32(b, 8, 0); })), pub,
         RC_SIGNATURE_INVALID, badSignature, holds(image), notChecked()},
        {"bytes appended", put("appended", mended(concat(good, filler), [](Bytes&) {})), pub, RC_OK, {},
         holds(image), notChecked()},
        {"header alone", put("header", mended(Bytes(good.begin(), good.begin() + 16), [](Bytes&) {})), pub,
         RC_OUT_OF_BOUNDS, {packageSize}, untouched(), notChecked()},
        {"ends right after package_size", put("ends-20", mended(Bytes(good.begin(), good.begin() + 20), [](Bytes& b) {
             putLe32(b, 16, 0);
         })),
         pub, RC_OUT_OF_BOUNDS, {packageSize}, untouched(), notChecked()},
        {"package_size one past the data",
         put("psize-past", mended(good, [&](Bytes& b) { putLe32(b, 16, static_cast<uint32_t>(b.size()) - 20 + 1); })),
         pub, RC_OUT_OF_BOUNDS, {kWriteFailed}, untouched(), notChecked()},
        {"package_size near 2^32", put("psize-huge", mended(good, [](Bytes& b) { putLe32(b, 16, 0xFFFFFFF0u); })),
         pub, RC_OUT_OF_BOUNDS, {kWriteFailed}, untouched(), notChecked()},
        {"package_size takes all the data",
         put("psize-all", mended(good, [&](Bytes& b) { putLe32(b, 16, static_cast<uint32_t>(b.size()) - 20); })),
         pub, RC_OUT_OF_BOUNDS, {signLen}, holds(Bytes(good.begin() + 20, good.end())), notChecked()},
        {"ends right after sign_len",
         put("ends-signlen", mended(Bytes(good.begin(), good.begin() + signLenAt + 4), [](Bytes&) {})), pub,
         RC_OUT_OF_BOUNDS, {signLen}, holds(image), notChecked()},
        {"ends inside sign_len",
         put("cut-signlen", mended(Bytes(good.begin(), good.begin() + signLenAt + 2), [](Bytes&) {})), pub,
         RC_OUT_OF_BOUNDS, {signLen}, holds(image), notChecked()},
        {"sign_len above 4096 with the bytes present",
         put("signlen-4097", mended(concat(good, filler), [&](Bytes& b) { putLe32(b, signLenAt, 4097); })), pub,
         RC_OUT_OF_BOUNDS, {kSignLenBounds}, holds(image), notChecked()},
        {"sign_len one past the data",
         put("signlen-past", mended(good, [&](Bytes& b) { putLe32(b, signLenAt, afterSignLen + 1); })), pub,
         RC_OUT_OF_BOUNDS, {kSignLenBounds}, holds(image), notChecked()},
        {"sign_len near 2^32",
         put("signlen-huge", mended(good, [&](Bytes& b) { putLe32(b, signLenAt, 0xFFFFFFFFu); })), pub,
         RC_OUT_OF_BOUNDS, {kSignLenBounds}, holds(image), notChecked()},
        {"sign_len exactly the data left",
         put("signlen-all", mended(concat(good, Bytes(10, 0)), [&](Bytes& b) { putLe32(b, signLenAt, afterSignLen + 10); })),
         pub, RC_SIGNATURE_INVALID, badSignature, holds(image), notChecked()},
        {"sign_len 0", put("signlen-0", mended(good, [&](Bytes& b) { putLe32(b, signLenAt, 0); })), pub,
         RC_SIGNATURE_INVALID, badSignature, holds(image), notChecked()},
        {"image directory missing", goodPkg, pub, RC_OPEN_FAILED,
         {fmt("tessel, DigitalSign::writeBufToFile, can not open %s\n", noDir.c_str()), kWriteFailed}, absent(),
         notChecked(), noDir},
        {"image write fails", goodPkg, pub, RC_WRITE_FAILED,
         {"tessel, DigitalSign::writeBufToFile, fwrite content failed.\n", kWriteFailed}, notChecked(), notChecked(),
         "/dev/full"},
        {"empty image", put("empty-image", signedPlain({}, fixture("rsa2048.key"), SIGN_TYPE_1)), pub, RC_OK, {},
         holds({}), notChecked()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = row.imageOut.empty() ? imageOut : row.imageOut;
        prepareOutput(dir, out, row.image);
        LogCapture log;
        EXPECT_EQ(row.rc, verifyPlain(row.package, row.key, out));
        EXPECT_EQ(row.lines, log.lines());
        expectFile(out, row.image, "image file");
    }
}

// ------------------------------------------------------ certificate layout

TEST_F(MemoryVerify, CertificateLayoutTable) {
    const std::string ca = fixture("ca.pem");
    auto pem = [](const char* name) { return readFile(fixture(name)); };
    const Bytes dev = pem("dev.pem");
    const uint32_t c = static_cast<uint32_t>(dev.size()), n = static_cast<uint32_t>(image.size());
    const Bytes good = signedCert(image, fixture("dev.pem"), fixture("dev.key"), SIGN_TYPE_DEV);
    const std::string goodPkg = put("good", good);
    auto pkg = [&](const std::string& name, const char* cert, const char* key, uint32_t type) {
        return put(name, signedCert(image, fixture(cert), fixture(key), type));
    };
    const std::string missing = dir.file("missing-ca");
    const std::string notPem = fixture("rsa2048.pub");
    const std::string empty = put("empty", {});
    const std::string certSize = "tessel, DigitalSign::verify, readUint32FromBuf cert_size failed.\n";
    const std::string packageSize = "tessel, DigitalSign::verify, readUint32FromBuf package_size failed.\n";
    const std::string signLen = "tessel, DigitalSign::verify, readUint32FromBuf sign_len failed.\n";
    const std::string noDir = dir.file("nodir/out");
    auto initFailed = [](const std::string& p) {
        return fmt("tessel, VerifyDCChain::init, loadCertfile false, cert path : %s.\n", p.c_str());
    };
    const Bytes filler = randomBytes(5000, 23);
    Bytes changedImage = image;
    changedImage[10] ^= 0x02;

    const std::vector<Row> rows = {
        {"type 0, developer certificate from the CA", goodPkg, ca, RC_OK, {}, holds(image), holds(dev)},
        {"type 0, certificate of another CA", pkg("dev2", "dev2.pem", "dev2.key", 0), ca, RC_DEV_CERT_INVALID,
         {devCertFailed(certOut)}, untouched(), holds(pem("dev2.pem"))},
        {"type 0, self-signed certificate", pkg("self", "self-signed.pem", "rogue.key", 0), ca,
         RC_DEV_CERT_INVALID, {devCertFailed(certOut)}, untouched(), holds(pem("self-signed.pem"))},
        {"type 0, expired certificate", pkg("expired", "dev-expired.pem", "dev.key", 0), ca, RC_DEV_CERT_INVALID,
         {devCertFailed(certOut)}, untouched(), holds(pem("dev-expired.pem"))},
        {"type 0, certificate not yet valid", pkg("premature", "dev-premature.pem", "dev.key", 0), ca,
         RC_DEV_CERT_INVALID, {devCertFailed(certOut)}, untouched(), holds(pem("dev-premature.pem"))},
        {"type 0, two certificates, the first untrusted", pkg("two", "two-certs.pem", "dev.key", 0), ca,
         RC_DEV_CERT_INVALID, {devCertFailed(certOut)}, untouched(), holds(pem("two-certs.pem"))},
        {"type 0, issuer is not a CA", pkg("noca", "dev-of-noca.pem", "dev.key", 0), fixture("noca.pem"),
         RC_DEV_CERT_INVALID, {devCertFailed(certOut)}, untouched(), holds(pem("dev-of-noca.pem"))},
        {"type 0, EC certificate, RSA signature", pkg("ec", "dev-ec.pem", "dev.key", 0), ca, RC_SIGNATURE_INVALID,
         {kCertNotRsa, kFormal}, holds(image), holds(pem("dev-ec.pem"))},
        {"type 0, CA path missing", goodPkg, missing, RC_DEV_CERT_INVALID,
         {initFailed(missing), devCertFailed(certOut)}, untouched(), holds(dev)},
        {"type 0, CA path holds no certificate", goodPkg, notPem, RC_DEV_CERT_INVALID,
         {initFailed(notPem), devCertFailed(certOut)}, untouched(), holds(dev)},
        {"type 0, empty certificate", put("empty-cert", signedCert(image, empty, fixture("dev.key"), 0)), ca,
         RC_DEV_CERT_INVALID,
         {fmt("tessel, VerifyDCChain::verify, loadCertfile failed, certFile : %s.\n", certOut.c_str()),
          devCertFailed(certOut)},
         untouched(), holds({})},
        {"type 1, signed with the CA key, certificate not examined", pkg("t1", "dev2.pem", "ca.key", 1), ca, RC_OK,
         {}, holds(image), holds(pem("dev2.pem"))},
        {"type 2, signed with the CA key", pkg("t2", "dev2.pem", "ca.key", 2), ca, RC_OK, {}, holds(image),
         holds(pem("dev2.pem"))},
        {"type 7, signed with the CA key", pkg("t7", "self-signed.pem", "ca.key", 7), ca, RC_OK, {}, holds(image),
         holds(pem("self-signed.pem"))},
        {"type 1, signed with the developer key", pkg("t1-dev", "dev.pem", "dev.key", 1), ca, RC_SIGNATURE_INVALID,
         {kCertFinal, kFormal}, holds(image), holds(dev)},
        {"type 1, CA path missing", pkg("t1-missing", "dev.pem", "ca.key", 1), missing, RC_SIGNATURE_INVALID,
         {"tessel, DigitalSign::verifyImgFromCert, error fopen public key \n", kFormal}, holds(image), holds(dev)},
        {"type 1, CA path holds no certificate", pkg("t1-notpem", "dev.pem", "ca.key", 1), notPem,
         RC_SIGNATURE_INVALID, {"tessel, DigitalSign::verifyImgFromCert, error PEM_read_X509\n", kFormal},
         holds(image), holds(dev)},
        {"type 1, empty certificate", put("t1-empty-cert", signedCert(image, empty, fixture("ca.key"), 1)), ca, RC_OK,
         {}, holds(image), holds({})},
        {"type 1, empty image", put("t1-empty-image", signedCert({}, fixture("dev.pem"), fixture("ca.key"), 1)), ca,
         RC_OK, {}, holds({}), holds(dev)},
        {"type 0, empty image", put("t0-empty-image", signedCert({}, fixture("dev.pem"), fixture("dev.key"), 0)), ca,
         RC_OK, {}, holds({}), holds(dev)},
        {"image byte changed", put("changed", mended(good, [&](Bytes& b) { b[24 + c + 10] ^= 0x02; })), ca,
         RC_SIGNATURE_INVALID, {kCertFinal, kFormal}, holds(changedImage), holds(dev)},
        {"bytes appended", put("appended", mended(concat(good, filler), [](Bytes&) {})), ca, RC_OK, {}, holds(image),
         holds(dev)},
        {"header alone", put("header", mended(Bytes(good.begin(), good.begin() + 16), [](Bytes&) {})), ca,
         RC_OUT_OF_BOUNDS, {certSize}, untouched(), untouched()},
        {"cert_size one past the data",
         put("csize-past", mended(good, [](Bytes& b) { putLe32(b, 16, static_cast<uint32_t>(b.size()) - 20 + 1); })),
         ca, RC_OUT_OF_BOUNDS, {kWriteFailed}, untouched(), untouched()},
        {"cert_size near 2^32", put("csize-huge", mended(good, [](Bytes& b) { putLe32(b, 16, 0xFFFFFFFFu); })), ca,
         RC_OUT_OF_BOUNDS, {kWriteFailed}, untouched(), untouched()},
        {"ends after the certificate",
         put("ends-cert", mended(Bytes(good.begin(), good.begin() + 20 + c), [](Bytes&) {})), ca, RC_OUT_OF_BOUNDS,
         {packageSize}, untouched(), holds(dev)},
        {"package_size one past the data", put("psize-past", mended(good, [&](Bytes& b) {
             putLe32(b, 20 + c, static_cast<uint32_t>(b.size()) - (24 + c) + 1);
         })),
         ca, RC_OUT_OF_BOUNDS, {kWriteFailed}, untouched(), holds(dev)},
        {"package_size near 2^32", put("psize-huge", mended(good, [&](Bytes& b) { putLe32(b, 20 + c, 0xFFFFFFF0u); })),
         ca, RC_OUT_OF_BOUNDS, {kWriteFailed}, untouched(), holds(dev)},
        {"ends right after sign_len",
         put("ends-signlen", mended(Bytes(good.begin(), good.begin() + 28 + c + n), [](Bytes&) {})), ca,
         RC_OUT_OF_BOUNDS, {signLen}, holds(image), holds(dev)},
        {"sign_len above 4096 with the bytes present", put("signlen-4097", mended(concat(good, filler), [&](Bytes& b) {
             putLe32(b, 24 + c + n, 4097);
         })),
         ca, RC_OUT_OF_BOUNDS, {kSignLenBounds}, holds(image), holds(dev)},
        {"sign_len one past the data", put("signlen-past", mended(good, [&](Bytes& b) { putLe32(b, 24 + c + n, 257); })),
         ca, RC_OUT_OF_BOUNDS, {kSignLenBounds}, holds(image), holds(dev)},
        {"certificate directory missing", goodPkg, ca, RC_OPEN_FAILED,
         {fmt("tessel, DigitalSign::writeBufToFile, can not open %s\n", noDir.c_str()), kWriteFailed}, untouched(),
         absent(), "", noDir},
        {"certificate write fails", goodPkg, ca, RC_WRITE_FAILED,
         {"tessel, DigitalSign::writeBufToFile, fwrite content failed.\n", kWriteFailed}, untouched(), notChecked(),
         "", "/dev/full"},
        {"image directory missing", pkg("t1-nodir", "dev.pem", "ca.key", 1), ca, RC_OPEN_FAILED,
         {fmt("tessel, DigitalSign::writeBufToFile, can not open %s\n", noDir.c_str()), kWriteFailed}, absent(),
         holds(dev), noDir},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string img = row.imageOut.empty() ? imageOut : row.imageOut;
        const std::string cert = row.certOut.empty() ? certOut : row.certOut;
        prepareOutput(dir, img, row.image);
        prepareOutput(dir, cert, row.cert);
        LogCapture log;
        EXPECT_EQ(row.rc, verifyCert(row.package, row.key, img, cert));
        EXPECT_EQ(row.lines, log.lines());
        expectFile(img, row.image, "image file");
        expectFile(cert, row.cert, "certificate file");
    }
}

TEST_F(MemoryVerify, VerifyPackageDoesWhatVerifyDoes) {
    Bytes badCrc = signedCert(image, fixture("dev.pem"), fixture("dev.key"), 0);
    badCrc[4] ^= 1;
    struct Case {
        std::string package;
        int rc;
    };
    const std::vector<Case> cases = {
        {put("ok", signedCert(image, fixture("dev.pem"), fixture("dev.key"), 0)), RC_OK},
        {put("dev2", signedCert(image, fixture("dev2.pem"), fixture("dev2.key"), 0)), RC_DEV_CERT_INVALID},
        {put("t1", signedCert(image, fixture("dev.pem"), fixture("dev.key"), 1)), RC_SIGNATURE_INVALID},
        {put("t2", signedCert(image, fixture("dev2.pem"), fixture("ca.key"), 2)), RC_OK},
        {put("crc", badCrc), RC_BAD_CHECKSUM},
    };
    // What a call left: its code, its lines and the two output files.
    struct Outcome {
        int rc;
        Lines lines;
        bool image, cert;
        Bytes imageBytes, certBytes;
        bool operator==(const Outcome& o) const {
            return rc == o.rc && lines == o.lines && image == o.image && cert == o.cert &&
                   imageBytes == o.imageBytes && certBytes == o.certBytes;
        }
    };
    auto outcome = [&](const std::function<int()>& call) {
        ::unlink(imageOut.c_str());
        ::unlink(certOut.c_str());
        LogCapture log;
        Outcome o{call(), log.lines(), exists(imageOut), exists(certOut), {}, {}};
        if (o.image) o.imageBytes = readFile(imageOut);
        if (o.cert) o.certBytes = readFile(certOut);
        return o;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        const std::string ca = fixture("ca.pem");
        Outcome method = outcome([&] { return verifyCert(c.package, ca, imageOut, certOut); });
        Outcome exported = outcome([&] { return verifyPackage(c.package, imageOut, certOut, ca); });
        EXPECT_EQ(c.rc, method.rc);
        EXPECT_TRUE(method == exported) << "verifyPackage gave " << exported.rc << " with " << exported.lines.size()
                                        << " lines";
    }
}

// ------------------------------------------------------------ getSignType

TEST_F(MemoryVerify, GetSignTypeReadsOffset12Only) {
    auto header = [](uint32_t type) {
        Bytes b = randomBytes(16, type);  // no magic, no CRC
        putLe32(b, 12, type);
        return b;
    };
    const std::string missing = dir.file("missing"), shortFile = put("short", Bytes(15, 0));
    struct TypeRow {
        std::string name, path;
        int type;
        Lines lines;
    };
    const std::vector<TypeRow> rows = {
        {"missing", missing, SIGN_TYPE_INVALID,
         {fmt("tessel, DigitalSign::readDataToBuf, can not open %s\n", missing.c_str()),
          fmt("tessel, DigitalSign::getSignType, loadFileToBuf failed, file : %s\n", missing.c_str())}},
        {"15 bytes", shortFile, SIGN_TYPE_INVALID,
         {fmt("tessel, DigitalSign::readDataToBuf, fread failure, file : %s\n", shortFile.c_str()),
          fmt("tessel, DigitalSign::getSignType, loadFileToBuf failed, file : %s\n", shortFile.c_str())}},
        {"0", put("t0", header(0)), 0, {}},
        {"1 whatever the magic", put("t1", header(1)), 1, {}},
        {"2", put("t2", header(2)), 2, {}},
        {"3", put("t3", header(3)), SIGN_TYPE_INVALID, {}},
        {"100", put("t100", header(100)), SIGN_TYPE_INVALID, {}},
        {"0xFFFFFFFF", put("tmax", header(0xFFFFFFFFu)), SIGN_TYPE_INVALID, {}},
        {"a signed container of type 2", put("pkg", signedCert(image, fixture("dev.pem"), fixture("ca.key"), 2)), 2,
         {}},
    };
    for (const TypeRow& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        DigitalSign engine;
        EXPECT_EQ(row.type, engine.getSignType(row.path));
        EXPECT_EQ(row.lines, log.lines());
        log.clear();
        EXPECT_EQ(row.type, getSignType(row.path));
        EXPECT_EQ(row.lines, log.lines());
    }
}

// Engine objects in several threads at once share nothing of the library's.
TEST_F(MemoryVerify, ConcurrentCallsDoNotMeet) {
    const int threads = 6, rounds = 8;
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    LogCapture log;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string base = dir.file("t" + std::to_string(t));
            writeFile(base + ".img", randomBytes(3000 + t, static_cast<uint32_t>(t)));
            for (int r = 0; r < rounds; ++r) {
                if (signPackage(base + ".img", fixture("dev.pem"), fixture("dev.key"), SIGN_TYPE_DEV, base + ".pkg") !=
                        RC_OK ||
                    verifyPackage(base + ".pkg", base + ".out", base + ".cert", fixture("ca.pem")) != RC_OK ||
                    readFile(base + ".out") != readFile(base + ".img"))
                    ++failures[t];
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(std::vector<int>(threads, 0), failures);
    EXPECT_EQ(Lines{}, log.lines());
}

}  // namespace
