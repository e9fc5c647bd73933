// The C entry points give what the C++ ones give, code and log lines alike,
// in both layouts, both engines, with and without a policy; and the C form
// of an inspection says what the C++ one says.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"
#include "tessel_c.h"

using namespace testing_support;

namespace {

struct Outcome {
    int rc;
    std::vector<std::string> lines;
};

Outcome run(const std::function<int()>& call) {
    LogCapture log;
    const int rc = call();
    return {rc, log.lines()};
}

class CApiTest : public ::testing::Test {
protected:
    ScratchDir dir;
    Bytes image = randomBytes(3000, 11);
    std::string plain = dir.file("plain.pkg"), cert = dir.file("cert.pkg");
    std::string tamperedPlain = dir.file("plain-tampered.pkg"), tamperedCert = dir.file("cert-tampered.pkg");

    void SetUp() override {
        const Bytes p = plainLayoutContainer(SIGN_TYPE_1, image, fixture("dev.key"));
        const Bytes c = certLayoutContainer(SIGN_TYPE_DEV, readFile(fixture("dev.pem")), image, fixture("dev.key"));
        writeFile(plain, p);
        writeFile(cert, c);
        writeFile(tamperedPlain, tampered(p));
        writeFile(tamperedCert, tampered(c));
    }

    // One image byte changed, the CRC-32 made good again: only the
    // signature can tell.
    static Bytes tampered(Bytes b) {
        b[b.size() - 300] ^= 0x01;
        fixCrc(b);
        return b;
    }
};

TEST_F(CApiTest, VerificationGivesTheCppResultAndLinesInEveryForm) {
    const std::string anchor = fixture("ca.pem");
    const char* anchors[] = {anchor.c_str()};
    struct PolicyRow {
        const char* name;
        bool given;
        uint32_t minRsaBits;
    };
    const PolicyRow policies[] = {{"no policy", false, 0}, {"a policy that holds", true, 2048},
                                  {"a policy that refuses", true, 8192}};
    for (const PolicyRow& row : policies) {
        tessel_verify_policy c{};
        c.anchors = anchors;
        c.anchor_count = 1;
        c.min_rsa_bits = row.minRsaBits;
        VerifyPolicy cpp;
        cpp.anchors = {anchor};
        cpp.minRsaBits = row.minRsaBits;
        const tessel_verify_policy* cPolicy = row.given ? &c : nullptr;
        for (int engine : {TESSEL_ENGINE_MEMORY, TESSEL_ENGINE_STREAM}) {
            const bool stream = engine == TESSEL_ENGINE_STREAM;
            for (const std::string& pkg : {plain, tamperedPlain}) {
                SCOPED_TRACE(std::string(row.name) + (stream ? " stream " : " memory ") + pkg);
                const std::string out = dir.file("image.out");
                const Outcome got = run([&] {
                    return tessel_verify_plain(pkg.c_str(), fixture("dev.pub").c_str(), out.c_str(), engine, cPolicy);
                });
                const Outcome want = run([&] {
                    DigitalSign ds;
                    if (!row.given)
                        return stream ? ds.verifyFromBuffer(pkg, fixture("dev.pub"), out)
                                      : ds.verify(pkg, fixture("dev.pub"), out);
                    return stream ? ds.verifyFromBufferWithPolicy(pkg, fixture("dev.pub"), out, cpp)
                                  : ds.verifyWithPolicy(pkg, fixture("dev.pub"), out, cpp);
                });
                EXPECT_EQ(want.rc, got.rc);
                EXPECT_EQ(want.lines, got.lines);
                EXPECT_EQ(pkg == plain && row.minRsaBits <= 2048 ? RC_OK : RC_SIGNATURE_INVALID, got.rc);
            }
            for (const std::string& pkg : {cert, tamperedCert}) {
                SCOPED_TRACE(std::string(row.name) + (stream ? " stream " : " memory ") + pkg);
                const std::string out = dir.file("image.out"), certOut = dir.file("cert.out");
                const Outcome got = run([&] {
                    return tessel_verify_certificate(pkg.c_str(), anchor.c_str(), out.c_str(), certOut.c_str(), engine,
                                                     cPolicy);
                });
                const Outcome want = run([&] {
                    DigitalSign ds;
                    if (!row.given)
                        return stream ? ds.verifyFromBuffer(pkg, anchor, out, certOut)
                                      : ds.verify(pkg, anchor, out, certOut);
                    return stream ? ds.verifyFromBufferWithPolicy(pkg, anchor, out, certOut, cpp)
                                  : ds.verifyWithPolicy(pkg, anchor, out, certOut, cpp);
                });
                EXPECT_EQ(want.rc, got.rc);
                EXPECT_EQ(want.lines, got.lines);
                const int expected = row.minRsaBits > 2048 ? RC_DEV_CERT_INVALID
                                     : pkg == cert         ? RC_OK
                                                           : RC_SIGNATURE_INVALID;
                EXPECT_EQ(expected, got.rc);
            }
        }
    }
}

TEST_F(CApiTest, ArgumentsACallerGetsWrongAreRefusedWithALine) {
    const std::string out = dir.file("image.out");
    const char* nullPath[] = {nullptr};
    tessel_verify_policy withNullAnchor{};
    withNullAnchor.anchors = nullPath;
    withNullAnchor.anchor_count = 1;
    tessel_verify_policy countWithoutArray{};
    countWithoutArray.crl_count = 2;
    tessel_verify_policy badTime{};
    badTime.time_check = 4;
    struct Row {
        const char* name;
        std::function<int()> call;
        std::string line;
    };
    const Row rows[] = {
        {"null package", [&] { return tessel_verify_plain(nullptr, "k", out.c_str(), TESSEL_ENGINE_MEMORY, nullptr); },
         "tessel, tessel_verify_plain, null argument.\n"},
        {"null certificate output",
         [&] { return tessel_verify_certificate(cert.c_str(), "ca", out.c_str(), nullptr, TESSEL_ENGINE_STREAM, nullptr); },
         "tessel, tessel_verify_certificate, null argument.\n"},
        {"unknown engine",
         [&] { return tessel_verify_plain(plain.c_str(), "k", out.c_str(), 7, nullptr); },
         "tessel, tessel_verify_plain, unknown engine 7.\n"},
        {"null anchor",
         [&] { return tessel_verify_plain(plain.c_str(), "k", out.c_str(), TESSEL_ENGINE_MEMORY, &withNullAnchor); },
         "tessel, tessel_verify_plain, null argument.\n"},
        {"CRL count without paths",
         [&] { return tessel_verify_plain(plain.c_str(), "k", out.c_str(), TESSEL_ENGINE_MEMORY, &countWithoutArray); },
         "tessel, tessel_verify_plain, null argument.\n"},
        {"unknown time check",
         [&] { return tessel_verify_plain(plain.c_str(), "k", out.c_str(), TESSEL_ENGINE_MEMORY, &badTime); },
         "tessel, tessel_verify_plain, unknown time check 4.\n"},
        {"null inspection target", [&] { tessel_inspection* i = nullptr; return tessel_inspect(plain.c_str(), i ? &i : nullptr); },
         "tessel, tessel_inspect, null argument.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome got = run(row.call);
        EXPECT_EQ(RC_OPEN_FAILED, got.rc);
        EXPECT_EQ(std::vector<std::string>{row.line}, got.lines);
        EXPECT_FALSE(exists(out));
    }
    EXPECT_EQ(SIGN_TYPE_INVALID, tessel_get_sign_type(nullptr));
    EXPECT_EQ(0u, tessel_crc32_buf(nullptr, 0));
    EXPECT_EQ(0u, tessel_crc32_buf(nullptr, 5));
}

TEST_F(CApiTest, TypeAndCrcAreTheCppAnswers) {
    EXPECT_EQ(SIGN_TYPE_1, tessel_get_sign_type(plain.c_str()));
    EXPECT_EQ(SIGN_TYPE_DEV, tessel_get_sign_type(cert.c_str()));
    EXPECT_EQ(getSignType(dir.file("missing")), tessel_get_sign_type(dir.file("missing").c_str()));
    char digits[] = "123456789";
    EXPECT_EQ(0xCBF43926u, tessel_crc32_buf(digits, 9));
    EXPECT_EQ(crc32Buf(reinterpret_cast<char*>(image.data()), 3000), tessel_crc32_buf(image.data(), 3000));
}

void expectSameLayout(const LayoutInspection& cpp, const tessel_layout& c) {
    EXPECT_EQ(cpp.withCertificate, c.with_certificate != 0);
    EXPECT_EQ(static_cast<uint32_t>(cpp.fit), c.fit);
    EXPECT_EQ(static_cast<uint32_t>(cpp.problem), c.problem);
    EXPECT_EQ(cpp.sentence, c.sentence);
    EXPECT_EQ(cpp.word, c.word);
    EXPECT_EQ(cpp.cutShort, c.cut_short != 0);
    EXPECT_EQ(cpp.neededSize, c.needed_size);
    EXPECT_EQ(cpp.trailingBytes, c.trailing_bytes);
    EXPECT_EQ(cpp.imageSize, c.image_size);
    EXPECT_EQ(cpp.imageOffset, c.image_offset);
    EXPECT_EQ(cpp.certificateOffset, c.certificate_offset);
    ASSERT_EQ(cpp.fields.size(), c.field_count);
    for (size_t i = 0; i < c.field_count; ++i) {
        EXPECT_EQ(cpp.fields[i].name, c.fields[i].name);
        EXPECT_EQ(cpp.fields[i].offset, c.fields[i].offset);
        EXPECT_EQ(cpp.fields[i].size, c.fields[i].size);
        EXPECT_EQ(cpp.fields[i].value, c.fields[i].value);
    }
}

TEST_F(CApiTest, AnInspectionInCFormSaysWhatTheCppOneSays) {
    Bytes cut = readFile(cert);
    cut.resize(cut.size() - 10);
    writeFile(dir.file("cut.pkg"), cut);
    for (const std::string& pkg : {plain, cert, dir.file("cut.pkg")}) {
        SCOPED_TRACE(pkg);
        PackageInspection cpp;
        ASSERT_EQ(RC_OK, inspectPackage(pkg, cpp));
        tessel_inspection* c = nullptr;
        ASSERT_EQ(RC_OK, tessel_inspect(pkg.c_str(), &c));
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(cpp.fileSize, c->file_size);
        EXPECT_EQ(cpp.magicBytes, std::string(reinterpret_cast<const char*>(c->magic_bytes), c->magic_length));
        EXPECT_EQ(cpp.signType, c->sign_type);
        EXPECT_EQ(cpp.crcMatches, c->crc_matches != 0);
        EXPECT_EQ(cpp.computedCrc, c->computed_crc);
        expectSameLayout(cpp.plain, c->plain);
        expectSameLayout(cpp.certificate, c->certificate);
        ASSERT_EQ(cpp.certificates.size(), c->certificate_count);
        for (size_t i = 0; i < c->certificate_count; ++i) {
            EXPECT_EQ(cpp.certificates[i].subject, c->certificates[i].subject);
            EXPECT_EQ(cpp.certificates[i].keySha256, c->certificates[i].key_sha256);
            EXPECT_EQ(cpp.certificates[i].der, Bytes(c->certificates[i].der,
                                                     c->certificates[i].der + c->certificates[i].der_length));
        }
        tessel_inspection_free(c);
    }
    tessel_inspection* none = reinterpret_cast<tessel_inspection*>(1);
    EXPECT_EQ(RC_OPEN_FAILED, tessel_inspect(dir.file("missing").c_str(), &none));
    EXPECT_EQ(nullptr, none);
    tessel_inspection_free(nullptr);
}

}  // namespace
