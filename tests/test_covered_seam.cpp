// Every engine's covered range is hashed by the one covered digest, fed by
// the engine's one pass, whose detector refuses a SHA-1 collision attack.  No
// real package can hold an attack (it is made for one chaining value, and the
// header comes first), so this binary builds every engine over a covered
// pass that a test arms with a collision file (tests/seam): armed, each
// engine must refuse to sign or accept, with the lines and report of an
// attack, and publish nothing; and the pass must have answered each call.
// An engine that hashed its covered range anywhere else would sign, or
// accept, and fail here.  Inspection judges each covered range with the
// same pass, so it shows the attack too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "seam/armed_covered_pass.h"
#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "tessel.h"
#include "tessel_c.h"

using namespace testing_support;

namespace {

const std::string KEY = fixture("dev.key");
const std::string CERT = fixture("dev.pem");
const std::string CA = fixture("ca.pem");
const std::string PUBLIC_KEY = fixture("dev.pub");

// The collision file the covered digest is armed with, and where its
// detector finds the attack: 256 bytes into the digested bytes, so at
// offset 8 + 256 of the package.
const char* ARMED = "collisions/shattered-1-head.pdf";
constexpr uint64_t BLOCK_OFFSET = 256;
constexpr uint64_t PACKAGE_OFFSET = 8 + BLOCK_OFFSET;
const char* VECTOR = "II(52,0)";

struct Armed {
    Armed() { seam::arm(readFile(fixture(ARMED))); }
    ~Armed() { seam::arm({}); }
};

const char* signingMethod(Engine e) { return e == Engine::Direct ? DIRECT_SIGN : signMethod(e); }

std::string primitiveLine(Engine e, const char* method) {
    return fmt("tessel, %s::%s, error SHA-1 collision attack block at offset %llu (vector %s)\n", primitiveClass(e),
               method, static_cast<unsigned long long>(BLOCK_OFFSET), VECTOR);
}

// The streaming engine's Buffer logs its own line first.
std::vector<std::string> withStart(Engine e, std::vector<std::string> lines) {
    if (e == Engine::Stream) lines.insert(lines.begin(), "tessel, Buffer::isAvailable, tmpFile_: 1, buf_: 1\n");
    return lines;
}

std::vector<std::string> signingLines(Engine e, const std::string& image) {
    return withStart(e, {primitiveLine(e, "signImg"),
            fmt("tessel, %s, SHA-1 collision attack block at package offset %llu, file : %s\n", signingMethod(e),
                static_cast<unsigned long long>(PACKAGE_OFFSET), image.c_str()),
            fmt("tessel, %s, Image signing failed.\n", signingMethod(e))});
}

// The plain layout's image starts at byte 20, so the block lies inside it;
// the certificate layout's certificate comes first and holds the block.
std::string signingSentence(Layout l, const std::string& image) {
    const std::string where =
        l == Layout::Plain
            ? "the image " + image + " holds a block of a SHA-1 collision attack at offset " +
                  std::to_string(PACKAGE_OFFSET - 20)
            : "the bytes signed ahead of the image " + image + " hold a block of a SHA-1 collision attack at package offset " +
                  std::to_string(PACKAGE_OFFSET);
    return where + " (vector " + VECTOR + "): it was made to share its digest with another image, and nothing was signed";
}

// A signer that only counts: an attacked image must never reach it.
struct CountingSigner {
    int calls = 0;
    static int sign(void* context, const unsigned char*, uint32_t, unsigned char*, uint32_t) {
        ++static_cast<CountingSigner*>(context)->calls;
        return -1;
    }
};

void expectCollisionFact(const Sha1Collision& found) {
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.offset, PACKAGE_OFFSET);
    EXPECT_EQ(found.vector, VECTOR);
}

TEST(CoveredSeam, EverySignerDigestsThroughTheCoveredDigest) {
    ScratchDir dir;
    const std::string image = dir.file("image.bin");
    writeFile(image, randomBytes(300000, 5));
    for (Engine e : VERIFIERS) {
        for (Layout l : LAYOUTS) {
            SCOPED_TRACE(name(e, l));
            const std::string output = dir.file("out.pkg");
            {
                Armed armed;
                LogCapture log;
                SigningReport report;
                EXPECT_EQ(RC_SIGN_FAILED, signPackage(signingRequest(kindOf(e), l, image, output, KEY, CERT,
                                                                     SIGN_TYPE_DEV),
                                                      &report));
                EXPECT_EQ(seam::answered(), 1);
                EXPECT_EQ(report.decidedBy, SigningStep::SHA1_COLLISION);
                expectCollisionFact(report.sha1Collision);
                EXPECT_EQ(report.sentence, signingSentence(l, image));
                EXPECT_FALSE(exists(output));
                EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
                EXPECT_EQ(log.lines(), signingLines(e, image));
            }
            {
                Armed armed;
                CountingSigner counted;
                const Signer signer{CountingSigner::sign, &counted};
                EXPECT_EQ(RC_SIGN_FAILED, signPackage(signingRequest(kindOf(e), l, image, output, "", CERT,
                                                                     SIGN_TYPE_DEV, &signer),
                                                      nullptr));
                EXPECT_EQ(counted.calls, 0);
                std::vector<unsigned char> digest;
                SigningReport report;
                EXPECT_EQ(RC_SIGN_FAILED,
                          makeUnsignedPackage(signingRequest(kindOf(e), l, image, output, "", CERT, SIGN_TYPE_DEV),
                                              digest, &report));
                EXPECT_TRUE(digest.empty());
                EXPECT_EQ(report.decidedBy, SigningStep::SHA1_COLLISION);
                EXPECT_EQ(seam::answered(), 2);
                EXPECT_FALSE(exists(output));
            }
            // Unarmed, the same digest signs.
            seam::arm({});
            EXPECT_EQ(RC_OK, signPackage(signingRequest(kindOf(e), l, image, output, KEY, CERT, SIGN_TYPE_DEV), nullptr));
            EXPECT_EQ(seam::answered(), 1);
            EXPECT_TRUE(exists(output));
            ::unlink(output.c_str());
        }
    }
}

TEST(CoveredSeam, EveryVerifierDigestsThroughTheCoveredDigest) {
    ScratchDir dir;
    const std::string image = dir.file("image.bin");
    writeFile(image, randomBytes(300000, 6));
    for (Layout l : LAYOUTS) {
        const std::string package = dir.file(std::string(name(l)) + ".pkg");
        ASSERT_EQ(RC_OK, signWith(Engine::Memory, l, image, package, KEY, CERT, SIGN_TYPE_DEV));
        for (Engine e : VERIFIERS) {
            SCOPED_TRACE(name(e, l));
            VerificationRequest request;
            request.package = package;
            request.layout = l == Layout::Cert ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
            request.trust = l == Layout::Cert ? CA : PUBLIC_KEY;
            request.imageOut = dir.file("image.out");
            if (l == Layout::Cert) request.certOut = dir.file("cert.out");
            request.engine = kindOf(e);
            ::unlink(request.imageOut.c_str());
            ::unlink(dir.file("cert.out").c_str());
            {
                Armed armed;
                LogCapture log;
                VerificationReport report;
                EXPECT_EQ(RC_SIGNATURE_INVALID, verifyPackage(request, &report));
                EXPECT_EQ(seam::answered(), 1);
                EXPECT_EQ(report.decidedBy, DecidedBy::SHA1_COLLISION);
                expectCollisionFact(report.sha1Collision);
                EXPECT_EQ(report.sentence, package + " holds a block of a SHA-1 collision attack at offset " +
                                               std::to_string(PACKAGE_OFFSET) + " (vector " + VECTOR +
                                               "): it was made to share its digest with another package, so its "
                                               "signature proves nothing");
                const char* primitive = l == Layout::Cert ? "verifyImgFromCert" : "verifyImg";
                EXPECT_EQ(log.lines(), withStart(e, {primitiveLine(e, primitive),
                                                     fmt("tessel, %s, Image verify failed, not formal image.\n",
                                                         verifyMethod(e))}));
                // The direct engine publishes nothing; the others leave what any refusal leaves.
                if (e == Engine::Direct) {
                    EXPECT_FALSE(exists(request.imageOut));
                    EXPECT_FALSE(exists(request.certOut));
                }
                EXPECT_TRUE(stagedBeside(request.imageOut).empty());
            }
            {
                Armed armed;
                const tessel_verification_request c{package.c_str(),
                                                    l == Layout::Cert ? TESSEL_LAYOUT_CERTIFICATE : TESSEL_LAYOUT_PLAIN,
                                                    request.trust.c_str(), request.imageOut.c_str(),
                                                    l == Layout::Cert ? request.certOut.c_str() : nullptr, nullptr,
                                                    static_cast<int>(kindOf(e)), nullptr, nullptr};
                tessel_verification_report* report = nullptr;
                EXPECT_EQ(RC_SIGNATURE_INVALID, tessel_verify(&c, &report));
                ASSERT_NE(report, nullptr);
                EXPECT_EQ(report->decided_by, static_cast<uint32_t>(TESSEL_DECIDED_BY_SHA1_COLLISION));
                EXPECT_EQ(report->sha1_collision_found, 1);
                EXPECT_EQ(report->sha1_collision_offset, PACKAGE_OFFSET);
                EXPECT_STREQ(report->sha1_collision_vector, VECTOR);
                tessel_verification_report_free(report);
            }
            seam::arm({});
            VerificationReport report;
            EXPECT_EQ(RC_OK, verifyPackage(request, &report));
            EXPECT_EQ(seam::answered(), 1);
            EXPECT_FALSE(report.sha1Collision.found);
        }
        // Inspection judges each covered range with the same pass.
        for (bool armedNow : {true, false}) {
            SCOPED_TRACE(armedNow ? "inspection, armed" : "inspection");
            if (armedNow) seam::arm(readFile(fixture(ARMED)));
            PackageInspection found;
            ASSERT_EQ(RC_OK, inspectPackage(package, found));
            const LayoutInspection& covered = l == Layout::Cert ? found.certificate : found.plain;
            EXPECT_TRUE(covered.coveredChecked);
            EXPECT_EQ(covered.sha1Collision.found, armedNow);
            if (armedNow) expectCollisionFact(covered.sha1Collision);
            tessel_inspection* c = nullptr;
            ASSERT_EQ(RC_OK, tessel_inspect(package.c_str(), &c));
            const tessel_layout& view = l == Layout::Cert ? c->certificate : c->plain;
            EXPECT_EQ(view.covered_checked, 1);
            EXPECT_EQ(view.sha1_collision_found, armedNow ? 1 : 0);
            EXPECT_EQ(view.sha1_collision_offset, armedNow ? PACKAGE_OFFSET : 0);
            EXPECT_STREQ(view.sha1_collision_vector, armedNow ? VECTOR : "");
            tessel_inspection_free(c);
            seam::arm({});
        }
    }
}

// Attaching a signature checks it over the same pass (as does the
// inspection attaching starts with, so the count of answers is not this
// test's to hold).
TEST(CoveredSeam, AttachingDigestsThroughTheCoveredPass) {
    ScratchDir dir;
    const std::string image = dir.file("image.bin");
    writeFile(image, randomBytes(5000, 7));
    for (Layout l : LAYOUTS) {
        SCOPED_TRACE(name(l));
        const std::string unsignedPackage = dir.file("unsigned.pkg");
        std::vector<unsigned char> digest;
        ASSERT_EQ(RC_OK, makeUnsignedPackage(signingRequest(EngineKind::MEMORY, l, image, unsignedPackage, "", CERT,
                                                            SIGN_TYPE_DEV),
                                             digest, nullptr));
        // The DigestInfo signed elsewhere, by openssl.
        Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
        for (unsigned char byte : digest) info.push_back(byte);
        writeFile(dir.file("info.der"), info);
        ASSERT_EQ(0, run("openssl pkeyutl -sign -inkey " + shellQuote(KEY) + " -in " + shellQuote(dir.file("info.der")) +
                         " -out " + shellQuote(dir.file("sig.bin"))));
        AttachRequest request;
        request.unsignedPackage = unsignedPackage;
        request.signature = dir.file("sig.bin");
        request.trust = CERT;
        request.trustIsCertificate = true;
        request.output = dir.file("signed.pkg");
        {
            Armed armed;
            LogCapture log;
            VerificationReport report;
            EXPECT_EQ(RC_SIGNATURE_INVALID, attachSignature(request, &report));
            EXPECT_EQ(report.decidedBy, DecidedBy::SHA1_COLLISION);
            expectCollisionFact(report.sha1Collision);
            EXPECT_FALSE(exists(request.output));
            EXPECT_EQ(log.lines(), std::vector<std::string>{fmt(
                                       "tessel, attachSignature::verifyImgFromCert, error SHA-1 collision attack block "
                                       "at offset %llu (vector %s)\n",
                                       static_cast<unsigned long long>(BLOCK_OFFSET), VECTOR)});
        }
        // Unarmed, it attaches.
        EXPECT_EQ(RC_OK, attachSignature(request, nullptr));
        EXPECT_TRUE(exists(request.output));
        ::unlink(request.output.c_str());
    }
}

}  // namespace
