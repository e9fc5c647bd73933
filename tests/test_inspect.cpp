// inspectPackage and inspectPackageBytes against independent oracles: the
// tests' own package builder for every offset and size, zlib for the CRC-32,
// the openssl tool for the facts of each certificate in the slot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

constexpr uint32_t kImageSize = 1000;

Bytes fixtureBytes(const std::string& name) { return readFile(fixture(name)); }

// The two ways in: a file on disk and the same bytes in memory.
struct Reader {
    const char* name;
    std::function<int(const ScratchDir&, const Bytes&, PackageInspection&)> inspect;
};

const Reader kReaders[] = {
    {"file",
     [](const ScratchDir& dir, const Bytes& bytes, PackageInspection& out) {
         writeFile(dir.file("pkg"), bytes);
         return inspectPackage(dir.file("pkg"), out);
     }},
    {"bytes",
     [](const ScratchDir&, const Bytes& bytes, PackageInspection& out) {
         return inspectPackageBytes(bytes.data(), bytes.size(), out);
     }},
};

uint32_t zlibCrcFrom8(const Bytes& b) {
    return static_cast<uint32_t>(::crc32(0L, b.data() + 8, static_cast<uInt>(b.size() - 8)));
}

const PackageField* fieldNamed(const LayoutInspection& l, const std::string& name) {
    for (const PackageField& f : l.fields)
        if (f.name == name) return &f;
    return nullptr;
}

Bytes bytesOf(const Bytes& file, const PackageField* f) {
    if (f == nullptr) return Bytes();
    return Bytes(file.begin() + static_cast<long>(f->offset), file.begin() + static_cast<long>(f->offset + f->size));
}

class InspectTest : public ::testing::Test {
protected:
    ScratchDir dir;
    Bytes cert = fixtureBytes("dev.pem");
    Bytes image = randomBytes(kImageSize, 7);
    Bytes certPackage = certLayoutContainer(SIGN_TYPE_DEV, cert, image, fixture("dev.key"));
    Bytes plainPackage = plainLayoutContainer(SIGN_TYPE_1, image, fixture("dev.key"));
    uint32_t sigLen() const { return le32(plainPackage, 20 + kImageSize); }
};

TEST_F(InspectTest, EveryFieldOfAGenuinePackageIsWhereTheBuilderPutIt) {
    for (const Reader& reader : kReaders) {
        for (bool withCert : {true, false}) {
            SCOPED_TRACE(std::string(reader.name) + (withCert ? " certificate" : " plain"));
            const Bytes& pkg = withCert ? certPackage : plainPackage;
            PackageInspection p;
            ASSERT_EQ(RC_OK, reader.inspect(dir, pkg, p));
            EXPECT_EQ(pkg.size(), p.fileSize);
            EXPECT_TRUE(p.withinSizeLimit);
            EXPECT_EQ("RUNE", p.magicBytes);
            EXPECT_TRUE(p.hasMagic && p.hasCrc && p.hasVersion && p.hasSignType);
            EXPECT_EQ(PACKAGE_MAGIC, p.magic);
            EXPECT_EQ(1u, p.version);
            EXPECT_EQ(withCert ? 0u : 1u, p.signType);
            EXPECT_TRUE(p.crcComputed);
            EXPECT_EQ(zlibCrcFrom8(pkg), p.computedCrc);
            EXPECT_EQ(le32(pkg, 4), p.crc);
            EXPECT_TRUE(p.crcMatches);

            const LayoutInspection& l = withCert ? p.certificate : p.plain;
            EXPECT_EQ(LayoutFit::EXACT, l.fit);
            EXPECT_EQ(LayoutProblem::NONE, l.problem);
            EXPECT_EQ("", l.sentence);
            EXPECT_FALSE(l.cutShort);
            EXPECT_EQ(0u, l.trailingBytes);
            EXPECT_EQ(image, bytesOf(pkg, fieldNamed(l, "image")));
            EXPECT_EQ(kImageSize, l.imageSize);
            ASSERT_TRUE(l.hasImageOffset);
            EXPECT_EQ(image, Bytes(pkg.begin() + static_cast<long>(l.imageOffset),
                                   pkg.begin() + static_cast<long>(l.imageOffset + kImageSize)));
            // The signature the builder made verifies over the covered
            // range the inspection places.
            const Bytes covered(pkg.begin() + 8, pkg.begin() + static_cast<long>(l.imageOffset + l.imageSize));
            EXPECT_TRUE(opensslVerifySha1(fixture("dev.pem"), covered, bytesOf(pkg, fieldNamed(l, "signature"))));
            EXPECT_EQ(pkg.size(), l.signatureOffset + l.signatureSize);
            if (withCert) {
                EXPECT_EQ(cert, bytesOf(pkg, fieldNamed(l, "certificate")));
                EXPECT_EQ(20u, l.certificateOffset);
                EXPECT_EQ(cert.size(), l.certificateSize);
                EXPECT_EQ(1u, p.certificates.size());
            }
            std::vector<std::string> names;
            for (const PackageField& f : l.fields) names.push_back(f.name);
            std::vector<std::string> expected = {"magic", "crc", "version", "signType"};
            if (withCert) expected.insert(expected.end(), {"cert_size", "certificate"});
            expected.insert(expected.end(), {"package_size", "image", "sign_len", "signature"});
            EXPECT_EQ(expected, names);
            for (size_t i = 1; i < l.fields.size(); ++i)
                EXPECT_EQ(l.fields[i - 1].offset + l.fields[i - 1].size, l.fields[i].offset) << l.fields[i].name;
        }
    }
}

// Where the file ends, and what the certificate layout then says: a cut at
// each boundary and inside each field of a genuine package.
TEST_F(InspectTest, AFileCutShortSaysWhereAndWhatItNeeded) {
    const uint64_t c = cert.size(), imageAt = 24 + c, signLenAt = imageAt + kImageSize, sigAt = signLenAt + 4;
    struct Row {
        uint64_t cut;
        LayoutProblem problem;
        std::string word;
        uint64_t needed;
    };
    const Row rows[] = {
        {0, LayoutProblem::HEADER_CUT, "", 16},
        {3, LayoutProblem::HEADER_CUT, "", 16},
        {8, LayoutProblem::HEADER_CUT, "", 16},
        {15, LayoutProblem::HEADER_CUT, "", 16},
        {16, LayoutProblem::WORD_CUT, "cert_size", 20},
        {18, LayoutProblem::WORD_CUT, "cert_size", 20},
        {20, LayoutProblem::PAYLOAD_PAST_END, "cert_size", 20 + c},
        {20 + c - 1, LayoutProblem::PAYLOAD_PAST_END, "cert_size", 20 + c},
        {20 + c, LayoutProblem::WORD_CUT, "package_size", imageAt},
        {imageAt, LayoutProblem::PAYLOAD_PAST_END, "package_size", signLenAt},
        {signLenAt - 1, LayoutProblem::PAYLOAD_PAST_END, "package_size", signLenAt},
        {signLenAt, LayoutProblem::WORD_CUT, "sign_len", sigAt},
        {signLenAt + 3, LayoutProblem::WORD_CUT, "sign_len", sigAt},
        {sigAt, LayoutProblem::PAYLOAD_PAST_END, "sign_len", sigAt + sigLen()},
        {certPackage.size() - 1, LayoutProblem::PAYLOAD_PAST_END, "sign_len", certPackage.size()},
    };
    for (const Reader& reader : kReaders) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(reader.name) + " cut at " + std::to_string(row.cut));
            const Bytes cut(certPackage.begin(), certPackage.begin() + static_cast<long>(row.cut));
            PackageInspection p;
            ASSERT_EQ(RC_OK, reader.inspect(dir, cut, p));
            const LayoutInspection& l = p.certificate;
            EXPECT_EQ(LayoutFit::BROKEN, l.fit);
            EXPECT_EQ(row.problem, l.problem);
            EXPECT_EQ(row.word, l.word);
            EXPECT_TRUE(l.cutShort);
            EXPECT_EQ(row.cut, l.cutAt);
            EXPECT_EQ(row.needed, l.neededSize);
            EXPECT_EQ(row.cut >= 4, p.hasMagic);
            EXPECT_EQ(row.cut >= 16, p.hasSignType);
            EXPECT_EQ(std::min<uint64_t>(row.cut, 4), p.magicBytes.size());
            EXPECT_EQ(row.cut >= 8, p.crcComputed);
            if (row.cut >= 8) {
                EXPECT_EQ(zlibCrcFrom8(cut), p.computedCrc);
            }
            EXPECT_FALSE(p.crcMatches);
            if (row.problem == LayoutProblem::PAYLOAD_PAST_END) {
                EXPECT_EQ(row.cut - (row.needed - l.wordValue), l.bytesAfterWord);
                EXPECT_EQ(row.word + " is " + std::to_string(l.wordValue) + " but only " +
                              std::to_string(l.bytesAfterWord) + " bytes follow it",
                          l.sentence);
            }
            if (row.problem == LayoutProblem::WORD_CUT) {
                EXPECT_EQ("the file ends inside " + row.word + " at offset " + std::to_string(row.needed - 4),
                          l.sentence);
            }
            if (row.problem == LayoutProblem::HEADER_CUT) {
                EXPECT_EQ("the file ends inside the 16-byte header", l.sentence);
            }
        }
    }
}

TEST_F(InspectTest, HostileLengthWordsAreMeasuredAgainstTheFileNotBelieved) {
    struct Row {
        const char* name;
        bool withCert;
        size_t wordAt;
        uint32_t value;
        size_t extra;  // bytes appended
        LayoutProblem problem;
        std::string sentence;
    };
    const size_t plainSignLenAt = 20 + kImageSize;
    const Row rows[] = {
        {"cert_size all ones", true, 16, 0xFFFFFFFFu, 0, LayoutProblem::PAYLOAD_PAST_END,
         "cert_size is 4294967295 but only " + std::to_string(certPackage.size() - 20) + " bytes follow it"},
        {"cert_size at the limit", true, 16, 0x7FFFFFFFu, 0, LayoutProblem::PAYLOAD_PAST_END,
         "cert_size is 2147483647 but only " + std::to_string(certPackage.size() - 20) + " bytes follow it"},
        {"package_size all ones", false, 16, 0xFFFFFFFFu, 0, LayoutProblem::PAYLOAD_PAST_END,
         "package_size is 4294967295 but only " + std::to_string(plainPackage.size() - 20) + " bytes follow it"},
        {"sign_len all ones", false, plainSignLenAt, 0xFFFFFFFFu, 0, LayoutProblem::PAYLOAD_PAST_END,
         "sign_len is 4294967295 but only " + std::to_string(sigLen()) + " bytes follow it"},
        {"sign_len 0", false, plainSignLenAt, 0, 0, LayoutProblem::NO_SIGNATURE, "sign_len is 0: there is no signature"},
        {"sign_len above the maximum", false, plainSignLenAt, SIGNATURE_MAX + 1, SIGNATURE_MAX,
         LayoutProblem::SIGNATURE_TOO_LONG, "sign_len is 4097, more than the 4096-byte maximum"},
    };
    for (const Reader& reader : kReaders) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(reader.name) + " " + row.name);
            Bytes pkg = row.withCert ? certPackage : plainPackage;
            pkg.resize(pkg.size() + row.extra, 0x5A);
            putLe32(pkg, row.wordAt, row.value);
            PackageInspection p;
            ASSERT_EQ(RC_OK, reader.inspect(dir, pkg, p));
            const LayoutInspection& l = row.withCert ? p.certificate : p.plain;
            EXPECT_EQ(LayoutFit::BROKEN, l.fit);
            EXPECT_EQ(row.problem, l.problem);
            EXPECT_EQ(row.sentence, l.sentence);
            EXPECT_EQ(row.value, l.wordValue);
            EXPECT_EQ(row.problem == LayoutProblem::PAYLOAD_PAST_END, l.cutShort);
            for (const PackageField& f : l.fields) EXPECT_LE(f.offset + f.size, pkg.size()) << f.name;
            if (row.withCert) {
                EXPECT_TRUE(p.certificates.empty());
            }
        }
    }
}

TEST_F(InspectTest, TrailingBytesAreCountedAndTheOtherLayoutJudgedToo) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        Bytes pkg = certPackage;
        pkg.insert(pkg.end(), 7, 0xEE);
        fixCrc(pkg);
        PackageInspection p;
        ASSERT_EQ(RC_OK, reader.inspect(dir, pkg, p));
        EXPECT_EQ(LayoutFit::TRAILING, p.certificate.fit);
        EXPECT_EQ(7u, p.certificate.trailingBytes);
        EXPECT_TRUE(p.crcMatches);
        // Read as the plain layout, cert_size is its package_size and the
        // image its signature: it fits, with the rest left over.
        EXPECT_EQ(LayoutFit::TRAILING, p.plain.fit);
        EXPECT_EQ(cert.size(), p.plain.imageSize);
        EXPECT_EQ(kImageSize, p.plain.signatureSize);
        EXPECT_EQ(4 + sigLen() + 7, p.plain.trailingBytes);
    }
}

// openssl x509's answer for one certificate file and option.
std::string x509Says(const std::string& file, const std::string& options) {
    bool ok = false;
    std::string out = commandOutput("openssl x509 -noout -in " + shellQuote(file) + " " + options, ok);
    EXPECT_TRUE(ok) << options;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string lowerHexWithoutColons(const std::string& s) {
    std::string out;
    for (char ch : s)
        if (ch != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string keySha256Of(const std::string& file) {
    bool ok = false;
    std::string out = commandOutput("openssl x509 -noout -pubkey -in " + shellQuote(file) +
                                        " | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r",
                                    ok);
    EXPECT_TRUE(ok);
    return out.substr(0, out.find(' '));
}

TEST_F(InspectTest, EveryCertificateOfTheSlotIsDescribedAsOpensslSeesIt) {
    // A slot of the developer certificate followed by the CA's.
    Bytes slot = cert;
    const Bytes ca = fixtureBytes("ca.pem");
    slot.insert(slot.end(), ca.begin(), ca.end());
    const Bytes pkg = certLayoutContainer(SIGN_TYPE_DEV, slot, image, fixture("dev.key"));
    PackageInspection p;
    ASSERT_EQ(RC_OK, kReaders[0].inspect(dir, pkg, p));
    ASSERT_EQ(2u, p.certificates.size());
    const std::string files[] = {fixture("dev.pem"), fixture("ca.pem")};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        const CertificateFacts& c = p.certificates[i];
        EXPECT_EQ("PEM", c.encoding);
        EXPECT_EQ("subject=" + c.subject, x509Says(files[i], "-subject -nameopt RFC2253"));
        EXPECT_EQ("issuer=" + c.issuer, x509Says(files[i], "-issuer -nameopt RFC2253"));
        EXPECT_EQ("serial=" + c.serial, x509Says(files[i], "-serial"));
        const std::string fp = x509Says(files[i], "-fingerprint -sha256");
        EXPECT_EQ(lowerHexWithoutColons(fp.substr(fp.find('=') + 1)), c.sha256);
        EXPECT_EQ(keySha256Of(files[i]), c.keySha256);
        EXPECT_EQ("RSA", c.keyType);
        EXPECT_NE(std::string::npos, x509Says(files[i], "-text").find("(" + std::to_string(c.keyBits) + " bit)"));
        std::string notBefore = c.notBefore, notAfter = c.notAfter;
        notBefore[10] = ' ', notAfter[10] = ' ';
        EXPECT_EQ("notBefore=" + notBefore + "\nnotAfter=" + notAfter, x509Says(files[i], "-dates -dateopt iso_8601"));
        writeFile(dir.file("der"), c.der);
        EXPECT_EQ(fp, x509Says(dir.file("der"), "-inform DER -fingerprint -sha256"));
        EXPECT_TRUE(c.validNowKnown);
    }
}

TEST_F(InspectTest, TheSlotIsReadAsVerificationReadsItAndDerFailingPem) {
    // Seventeen certificates: verification takes the first sixteen.
    Bytes many;
    for (int i = 0; i < 17; ++i) many.insert(many.end(), cert.begin(), cert.end());
    PackageInspection p;
    ASSERT_EQ(RC_OK, kReaders[1].inspect(dir, certLayoutContainer(0, many, image, fixture("dev.key")), p));
    EXPECT_EQ(16u, p.certificates.size());

    // A DER certificate.
    bool ok = false;
    commandOutput("openssl x509 -in " + shellQuote(fixture("dev.pem")) + " -outform DER -out " +
                      shellQuote(dir.file("dev.der")),
                  ok);
    ASSERT_TRUE(ok);
    const Bytes der = readFile(dir.file("dev.der"));
    ASSERT_EQ(RC_OK, kReaders[1].inspect(dir, certLayoutContainer(0, der, image, fixture("dev.key")), p));
    ASSERT_EQ(1u, p.certificates.size());
    EXPECT_EQ("DER", p.certificates[0].encoding);
    EXPECT_EQ(der, p.certificates[0].der);

    // Bytes that are no certificate, and a plain package read as one.
    ASSERT_EQ(RC_OK, kReaders[1].inspect(dir, certLayoutContainer(0, randomBytes(300, 3), image, fixture("dev.key")), p));
    EXPECT_TRUE(p.certificates.empty());
    EXPECT_EQ(LayoutFit::EXACT, p.certificate.fit);
}

TEST_F(InspectTest, ASparseFileBeyondTheLimitIsDescribedFromItsHeadAlone) {
    struct Row {
        const char* name;
        Bytes head;
        LayoutFit certFit;
    };
    const Row rows[] = {{"zeros", Bytes(), LayoutFit::BROKEN}, {"a package at its start", certPackage, LayoutFit::TRAILING}};
    const uint64_t size = uint64_t{3} << 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file("sparse");
        writeFile(path, row.head);
        ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(size)));
        PackageInspection p;
        ASSERT_EQ(RC_OK, inspectPackage(path, p));
        EXPECT_EQ(size, p.fileSize);
        EXPECT_FALSE(p.withinSizeLimit);
        EXPECT_FALSE(p.crcComputed);
        EXPECT_FALSE(p.crcMatches);
        EXPECT_EQ(row.certFit, p.certificate.fit);
        if (row.certFit == LayoutFit::TRAILING) {
            EXPECT_EQ(size - certPackage.size(), p.certificate.trailingBytes);
            EXPECT_EQ(1u, p.certificates.size());
        } else {
            EXPECT_EQ(LayoutProblem::NO_SIGNATURE, p.certificate.problem);
            EXPECT_EQ(LayoutProblem::NO_SIGNATURE, p.plain.problem);
        }
    }
}

TEST_F(InspectTest, AFileThatCannotBeReadIsRefusedWithItsLine) {
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));
    for (const std::string& path : {dir.file("missing"), dir.file("fifo"), dir.path()}) {
        SCOPED_TRACE(path);
        LogCapture log;
        PackageInspection p;
        p.fileSize = 99;
        EXPECT_EQ(RC_OPEN_FAILED, inspectPackage(path, p));
        EXPECT_EQ(std::vector<std::string>{"tessel, inspectPackage, error fopen package " + path + "\n"}, log.lines());
        EXPECT_EQ(99u, p.fileSize);
    }
    LogCapture log;
    PackageInspection p;
    EXPECT_EQ(RC_READ_FAILED, inspectPackageBytes(nullptr, 4, p));
    EXPECT_EQ(std::vector<std::string>{"tessel, inspectPackageBytes, null argument.\n"}, log.lines());
    EXPECT_EQ(RC_OK, inspectPackageBytes(nullptr, 0, p));
    EXPECT_EQ(LayoutProblem::HEADER_CUT, p.plain.problem);
}

}  // namespace
