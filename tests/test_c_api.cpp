// The C entry points give what the C++ ones give, code and log lines alike,
// in both layouts, both engines, with and without a policy; and the C forms
// of an inspection and of a verification report say what the C++ ones say.
#include <pthread.h>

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

void expectSamePlace(const PayloadPlace& cpp, const tessel_payload_place& c) {
    EXPECT_EQ(cpp.known, c.known != 0);
    EXPECT_EQ(cpp.offset, c.offset);
    EXPECT_EQ(cpp.size, c.size);
}

void expectSameReport(const VerificationReport& cpp, const tessel_verification_report& c) {
    EXPECT_EQ(cpp.result, c.result);
    EXPECT_EQ(static_cast<uint32_t>(cpp.decidedBy), c.decided_by);
    EXPECT_EQ(cpp.sentence, c.sentence);
    EXPECT_EQ(static_cast<uint32_t>(cpp.layout), c.layout);
    EXPECT_EQ(cpp.headerRead, c.header_read != 0);
    EXPECT_EQ(cpp.packageSize, c.package_size);
    EXPECT_EQ(cpp.version, c.version);
    EXPECT_EQ(cpp.signType, c.sign_type);
    expectSamePlace(cpp.certificate, c.certificate);
    expectSamePlace(cpp.image, c.image);
    expectSamePlace(cpp.signature, c.signature);
    EXPECT_EQ(cpp.keySha256, c.key_sha256);
    EXPECT_EQ(static_cast<uint32_t>(cpp.rule), c.rule);
    ASSERT_EQ(cpp.chain.size(), c.chain_count);
    for (size_t i = 0; i < c.chain_count; ++i) {
        SCOPED_TRACE("chain " + std::to_string(i));
        const CertificateFacts& want = cpp.chain[i];
        const tessel_chain_certificate& got = c.chain[i];
        EXPECT_EQ(want.depth, got.depth);
        EXPECT_EQ(want.subject, got.subject);
        EXPECT_EQ(want.issuer, got.issuer);
        EXPECT_EQ(want.serial, got.serial);
        EXPECT_EQ(want.notBefore, got.not_before);
        EXPECT_EQ(want.notAfter, got.not_after);
        EXPECT_EQ(want.keyType, got.key_type);
        EXPECT_EQ(want.keyBits, got.key_bits);
        EXPECT_EQ(want.sha256, got.sha256);
        EXPECT_EQ(want.keySha256, got.key_sha256);
        EXPECT_EQ(static_cast<uint32_t>(want.source), got.source);
        EXPECT_EQ(want.file, got.file);
    }
}

TEST_F(CApiTest, TheCReportIsTheCppReportFieldForField) {
    const std::string expired = dir.file("expired.pkg"), chained = dir.file("chained.pkg");
    writeFile(expired, certLayoutContainer(SIGN_TYPE_DEV, readFile(fixture("dev-expired.pem")), image,
                                           fixture("dev.key")));
    writeFile(chained, certLayoutContainer(SIGN_TYPE_DEV, readFile(fixture("pki/dev.pem")), image,
                                           fixture("pki/dev.key")));
    const std::string intermediate = fixture("pki/int.pem");
    const char* intermediates[] = {intermediate.c_str()};
    // A fixed time, so that the sentence the two calls make names the same one.
    tessel_verify_policy strong{};
    strong.min_rsa_bits = 2048;
    strong.time_check = TESSEL_POLICY_TIME_FIXED;
    strong.time = 1767225600;  // 2026-01-01T00:00:00Z
    tessel_verify_policy noTimeCheck{};
    noTimeCheck.time_check = TESSEL_POLICY_TIME_NONE;
    tessel_verify_policy viaIntermediate{};
    viaIntermediate.intermediates = intermediates;
    viaIntermediate.intermediate_count = 1;
    struct Row {
        const char* name;
        int layout;
        std::string package, trust;
        const tessel_verify_policy* policy;
        int rc;
        DecidedBy decidedBy;
        int streamRc = -1;  // where the streaming engine's code differs by design
    };
    using D = DecidedBy;
    const int P = TESSEL_LAYOUT_PLAIN, C = TESSEL_LAYOUT_CERTIFICATE;
    const Row rows[] = {
        {"genuine plain", P, plain, fixture("dev.pub"), nullptr, RC_OK, D::SIGNATURE},
        {"genuine certificate", C, cert, fixture("ca.pem"), nullptr, RC_OK, D::SIGNATURE},
        {"tampered plain", P, tamperedPlain, fixture("dev.pub"), nullptr, RC_SIGNATURE_INVALID, D::SIGNATURE},
        {"tampered certificate", C, tamperedCert, fixture("ca.pem"), nullptr, RC_SIGNATURE_INVALID, D::SIGNATURE},
        {"wrong key", P, plain, fixture("dev2.pub"), nullptr, RC_SIGNATURE_INVALID, D::SIGNATURE},
        {"wrong CA", C, cert, fixture("ca2.pem"), nullptr, RC_DEV_CERT_INVALID, D::CHAIN},
        {"expired under a policy", C, expired, fixture("ca.pem"), &strong, RC_DEV_CERT_INVALID, D::CHAIN},
        {"expired, without a time check", C, expired, fixture("ca.pem"), &noTimeCheck, RC_OK, D::SIGNATURE},
        {"chain through an intermediate file", C, chained, fixture("pki/root.pem"), &viaIntermediate, RC_OK,
         D::SIGNATURE},
        {"plain package as the certificate layout", C, plain, fixture("ca.pem"), nullptr, RC_OUT_OF_BOUNDS,
         D::LENGTH_WORD, RC_READ_FAILED},
    };
    const std::string out = dir.file("image.out"), certOut = dir.file("cert.out");
    for (const Row& row : rows) {
        for (int engine : {TESSEL_ENGINE_MEMORY, TESSEL_ENGINE_STREAM, TESSEL_ENGINE_DIRECT}) {
            SCOPED_TRACE(std::string(row.name) + (engine == TESSEL_ENGINE_STREAM   ? ", stream"
                                                  : engine == TESSEL_ENGINE_DIRECT ? ", direct"
                                                                                   : ", memory"));
            tessel_verification_request c{};
            c.package = row.package.c_str();
            c.layout = row.layout;
            c.trust = row.trust.c_str();
            c.image_out = out.c_str();
            c.cert_out = row.layout == C ? certOut.c_str() : nullptr;  // the plain layout needs none
            c.policy = row.policy;
            c.engine = engine;
            tessel_verification_report* got = nullptr;
            const Outcome withReport = run([&] { return tessel_verify(&c, &got); });
            ASSERT_NE(nullptr, got);
            const Outcome withoutReport = run([&] { return tessel_verify(&c, nullptr); });

            VerificationRequest cpp;
            cpp.package = row.package;
            cpp.layout = static_cast<PackageLayout>(row.layout);
            cpp.trust = row.trust;
            cpp.imageOut = out;
            cpp.certOut = certOut;
            if (row.policy == &strong) {
                cpp.policy.minRsaBits = 2048;
                cpp.policy.timeCheck = PolicyTime::FIXED;
                cpp.policy.time = strong.time;
            }
            if (row.policy == &noTimeCheck) cpp.policy.timeCheck = PolicyTime::NONE;
            if (row.policy == &viaIntermediate) cpp.policy.intermediates = {intermediate};
            cpp.engine = static_cast<EngineKind>(engine);
            VerificationReport want;
            const Outcome expected = run([&] { return verifyPackage(cpp, &want); });

            const bool stream = engine == TESSEL_ENGINE_STREAM;
            EXPECT_EQ(stream && row.streamRc >= 0 ? row.streamRc : row.rc, withReport.rc) << got->sentence;
            EXPECT_EQ(static_cast<uint32_t>(row.decidedBy), got->decided_by) << got->sentence;
            EXPECT_EQ(expected.rc, withReport.rc);
            EXPECT_EQ(expected.lines, withReport.lines);
            EXPECT_EQ(expected.rc, withoutReport.rc);
            EXPECT_EQ(expected.lines, withoutReport.lines);
            expectSameReport(want, *got);
            if (row.package == chained) {
                ASSERT_EQ(3u, got->chain_count);
                EXPECT_EQ(uint32_t(TESSEL_SOURCE_INTERMEDIATE_FILE), got->chain[1].source);
                EXPECT_EQ(intermediate, got->chain[1].file);
            }
            if (row.rc == RC_OK) {
                EXPECT_EQ(64u, std::string(got->key_sha256).size());
            }
            tessel_verification_report_free(got);
        }
    }
    tessel_verification_report_free(nullptr);
}

// What a C progress callback was told, and on which thread.
struct ProgressSeen {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    bool otherThread = false;
    pthread_t caller = pthread_self();
};

extern "C" void recordProgress(uint64_t done, uint64_t total, void* context) {
    auto* seen = static_cast<ProgressSeen*>(context);
    seen->calls.emplace_back(done, total);
    if (!pthread_equal(seen->caller, pthread_self())) seen->otherThread = true;
}

TEST_F(CApiTest, TheProgressCallbackHearsOfTheWholePackageOnTheCallingThread) {
    const std::string out = dir.file("image.out");
    const uint64_t size = readFile(plain).size();
    for (int engine : {TESSEL_ENGINE_MEMORY, TESSEL_ENGINE_STREAM, TESSEL_ENGINE_DIRECT}) {
        SCOPED_TRACE(engine);
        ProgressSeen seen;
        tessel_verification_request c{};
        c.package = plain.c_str();
        c.layout = TESSEL_LAYOUT_PLAIN;
        const std::string trust = fixture("dev.pub");
        c.trust = trust.c_str();
        c.image_out = out.c_str();
        c.engine = engine;
        c.progress = recordProgress;
        c.progress_context = &seen;
        EXPECT_EQ(RC_OK, tessel_verify(&c, nullptr));
        // A package under a MiB: the last call alone.
        EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{size, size}}), seen.calls);
        EXPECT_FALSE(seen.otherThread);
    }
}

TEST_F(CApiTest, TheDirectEngineWritesNoOutputOnRefusal) {
    const std::string out = dir.file("image.out"), trust = fixture("dev.pub");
    writeFile(out, std::string("kept"));
    EXPECT_EQ(RC_SIGNATURE_INVALID, tessel_verify_plain(tamperedPlain.c_str(), trust.c_str(), out.c_str(),
                                                        TESSEL_ENGINE_DIRECT, nullptr));
    EXPECT_EQ(Bytes({'k', 'e', 'p', 't'}), readFile(out));
    EXPECT_EQ(RC_OK, tessel_verify_plain(plain.c_str(), trust.c_str(), out.c_str(), TESSEL_ENGINE_DIRECT, nullptr));
    EXPECT_EQ(image, readFile(out));
    EXPECT_EQ((std::vector<std::string>{"cert-tampered.pkg", "cert.pkg", "image.out", "plain-tampered.pkg", "plain.pkg"}),
              dir.entries());
}

// A refused request makes no report.
int verifyExpectingNoReport(const tessel_verification_request* request) {
    tessel_verification_report* report = reinterpret_cast<tessel_verification_report*>(1);
    const int rc = tessel_verify(request, &report);
    EXPECT_EQ(nullptr, report);
    return rc;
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
    tessel_verification_request unknownLayout{cert.c_str(), 2, "ca", out.c_str(), "c", nullptr, TESSEL_ENGINE_MEMORY,
                                              nullptr, nullptr};
    tessel_verification_request noTrust = unknownLayout, unknownEngine = unknownLayout, requestBadTime = unknownLayout;
    noTrust.layout = TESSEL_LAYOUT_CERTIFICATE;
    noTrust.trust = nullptr;
    unknownEngine.layout = TESSEL_LAYOUT_PLAIN;
    unknownEngine.engine = -1;
    requestBadTime.layout = TESSEL_LAYOUT_PLAIN;
    requestBadTime.policy = &badTime;
    struct Row {
        const char* name;
        std::function<int()> call;
        std::string line;
    };
    const Row rows[] = {
        {"null package", [&] { return tessel_verify_plain(nullptr, "k", out.c_str(), TESSEL_ENGINE_MEMORY, nullptr); },
         "tessel, tessel_verify_plain, null argument.\n"},
        {"null CA certificate",
         [&] { return tessel_verify_certificate(cert.c_str(), nullptr, out.c_str(), "c", TESSEL_ENGINE_STREAM, nullptr); },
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
        {"null request", [&] { return verifyExpectingNoReport(nullptr); }, "tessel, tessel_verify, null argument.\n"},
        {"unknown layout", [&] { return verifyExpectingNoReport(&unknownLayout); },
         "tessel, tessel_verify, unknown layout 2.\n"},
        {"request without a trust file", [&] { return verifyExpectingNoReport(&noTrust); },
         "tessel, tessel_verify, null argument.\n"},
        {"request with an unknown engine", [&] { return verifyExpectingNoReport(&unknownEngine); },
         "tessel, tessel_verify, unknown engine -1.\n"},
        {"request with an unknown time check", [&] { return verifyExpectingNoReport(&requestBadTime); },
         "tessel, tessel_verify, unknown time check 4.\n"},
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

// A null output is no output, as "" is, in every engine and every C form:
// the package verifies and nothing is written.
TEST_F(CApiTest, ANullOutputWritesThatPayloadNowhere) {
    const std::string trust = fixture("dev.pub"), ca = fixture("ca.pem"), out = dir.file("image.out");
    const std::vector<std::string> before = dir.entries();
    for (int engine : {TESSEL_ENGINE_MEMORY, TESSEL_ENGINE_STREAM, TESSEL_ENGINE_DIRECT}) {
        SCOPED_TRACE(engine);
        EXPECT_EQ(RC_OK, tessel_verify_plain(plain.c_str(), trust.c_str(), nullptr, engine, nullptr));
        EXPECT_EQ(RC_OK, tessel_verify_certificate(cert.c_str(), ca.c_str(), nullptr, nullptr, engine, nullptr));
        EXPECT_EQ(RC_OK, tessel_verify_certificate(cert.c_str(), ca.c_str(), "", nullptr, engine, nullptr));
        tessel_verification_request request{cert.c_str(), TESSEL_LAYOUT_CERTIFICATE, ca.c_str(), out.c_str(), nullptr,
                                            nullptr, engine, nullptr, nullptr};
        tessel_verification_report* report = nullptr;
        EXPECT_EQ(RC_OK, tessel_verify(&request, &report));
        ASSERT_NE(nullptr, report);
        tessel_verification_report_free(report);
        EXPECT_EQ(image, readFile(out));
        ::unlink(out.c_str());
        EXPECT_EQ(before, dir.entries());
    }
}

// A null output is no output, as an empty one is: the package verifies,
// with its report, and nothing is written anywhere, in every engine.
TEST_F(CApiTest, NullOutputsWriteNothingInEveryEngine) {
    const std::string anchor = fixture("ca.pem"), key = fixture("dev.pub");
    struct Row {
        const char* name;
        int layout;
        const std::string& package;
        const std::string& trust;
        const char* imageOut;
        const char* certOut;
    };
    const Row rows[] = {
        {"plain, null image", TESSEL_LAYOUT_PLAIN, plain, key, nullptr, nullptr},
        {"plain, empty image", TESSEL_LAYOUT_PLAIN, plain, key, "", nullptr},
        {"certificate, both null", TESSEL_LAYOUT_CERTIFICATE, cert, anchor, nullptr, nullptr},
        {"certificate, empty image, null certificate", TESSEL_LAYOUT_CERTIFICATE, cert, anchor, "", nullptr},
        {"certificate, null image, empty certificate", TESSEL_LAYOUT_CERTIFICATE, cert, anchor, nullptr, ""},
    };
    const std::vector<std::string> before = dir.entries();
    for (int engine : {TESSEL_ENGINE_MEMORY, TESSEL_ENGINE_STREAM, TESSEL_ENGINE_DIRECT}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", engine " + std::to_string(engine));
            tessel_verification_request c{row.package.c_str(), row.layout, row.trust.c_str(), row.imageOut,
                                          row.certOut, nullptr, engine, nullptr, nullptr};
            tessel_verification_report* report = nullptr;
            const Outcome got = run([&] { return tessel_verify(&c, &report); });
            EXPECT_EQ(RC_OK, got.rc);
            ASSERT_NE(nullptr, report);
            EXPECT_EQ(RC_OK, report->result);
            EXPECT_EQ(3000u, report->image.size);
            tessel_verification_report_free(report);
            const Outcome plainCall = run([&] {
                return row.layout == TESSEL_LAYOUT_PLAIN
                           ? tessel_verify_plain(row.package.c_str(), row.trust.c_str(), row.imageOut, engine, nullptr)
                           : tessel_verify_certificate(row.package.c_str(), row.trust.c_str(), row.imageOut,
                                                       row.certOut, engine, nullptr);
            });
            EXPECT_EQ(RC_OK, plainCall.rc);
            EXPECT_EQ(before, dir.entries());
        }
    }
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
