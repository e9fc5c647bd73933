// Signing on another machine: makeUnsignedPackage writes the unsigned
// package and hands back its covered digest, attachSignature completes it
// with a signature made elsewhere.  Both are held against oracles: the
// independent package builder (with zlib's CRC-32) for every byte, openssl
// for the digest, the detached signature and its check.  The refusals are
// the signatures and packages that must never become a package.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

struct Shape {
    const char* name;
    PackageLayout layout;
    SignType type;
};

const Shape SHAPES[] = {
    {"plain, type 1", PackageLayout::PLAIN, SIGN_TYPE_1},
    {"certificate, type dev", PackageLayout::CERTIFICATE, SIGN_TYPE_DEV},
    {"certificate, type 2", PackageLayout::CERTIFICATE, SIGN_TYPE_2},
};

Bytes sha1(const Bytes& data) {
    Bytes md(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr));
    md.resize(len);
    return md;
}

class Detached : public ::testing::Test {
protected:
    ScratchDir dir;
    const std::string image = dir.file("image.bin");
    const std::string unsignedPkg = dir.file("unsigned.pkg");
    const std::string sigFile = dir.file("detached.sig");
    const std::string output = dir.file("signed.pkg");
    Bytes imageBytes = randomBytes(70000, 20);

    void SetUp() override { writeFile(image, imageBytes); }

    // The package the independent builder signs with dev.key, and its
    // unsigned form: cut after sign_len, which holds 0, zlib's CRC-32.
    Bytes signedOracle(const Shape& s) const {
        return s.layout == PackageLayout::PLAIN
                   ? plainLayoutContainer(s.type, imageBytes, fixture("dev.key"))
                   : certLayoutContainer(s.type, readFile(fixture("dev.pem")), imageBytes, fixture("dev.key"));
    }
    Bytes unsignedOracle(const Shape& s) const {
        const size_t certPart = s.layout == PackageLayout::PLAIN ? 0 : 4 + readFile(fixture("dev.pem")).size();
        Bytes u = signedOracle(s);
        u.resize(16 + certPart + 4 + imageBytes.size() + 4);
        putLe32(u, u.size() - 4, 0);
        fixCrc(u);
        return u;
    }
    static Bytes covered(const Bytes& unsignedBytes) {
        return Bytes(unsignedBytes.begin() + 8, unsignedBytes.end() - 4);
    }

    int makeUnsigned(const Shape& s, Engine engine, Bytes& digest, SigningReport* report = nullptr) {
        return makeUnsigned(s, kindOf(engine), digest, report);
    }
    int makeUnsigned(const Shape& s, EngineKind engine, Bytes& digest, SigningReport* report = nullptr) {
        SigningRequest r;
        r.image = image;
        r.layout = s.layout;
        if (s.layout == PackageLayout::CERTIFICATE) r.certificate = fixture("dev.pem");
        r.output = unsignedPkg;
        r.type = s.type;
        r.engine = engine;
        std::vector<unsigned char> d;
        const int rc = makeUnsignedPackage(r, d, report);
        digest.assign(d.begin(), d.end());
        return rc;
    }

    int attach(const std::string& trust, bool certificate, VerificationReport* report) {
        AttachRequest r;
        r.unsignedPackage = unsignedPkg;
        r.signature = sigFile;
        r.trust = trust;
        r.trustIsCertificate = certificate;
        r.output = output;
        return attachSignature(r, report);
    }
};

TEST_F(Detached, UnsignedPackageAndDigestAreTheOraclesInBothEnginesAndLayouts) {
    for (const Shape& s : SHAPES) {
        for (EngineKind engine : {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT}) {
            SCOPED_TRACE(std::string(s.name) + ", engine " + std::to_string(static_cast<int>(engine)));
            ::unlink(unsignedPkg.c_str());
            Bytes digest;
            SigningReport report;
            ASSERT_EQ(RC_OK, makeUnsigned(s, engine, digest, &report)) << report.sentence;
            const Bytes expected = unsignedOracle(s);
            EXPECT_EQ(expected, readFile(unsignedPkg));
            EXPECT_EQ(sha1(covered(expected)), digest);
            EXPECT_EQ(SigningStep::WRITTEN, report.decidedBy);
            EXPECT_EQ(expected.size(), report.packageSize);
            EXPECT_EQ(0u, report.signature.size);
        }
    }
}

TEST_F(Detached, AnOpensslSignatureAttachesToTheBuildersPackageByteForByte) {
    struct Trust {
        const char* file;
        bool certificate;
    };
    const Trust trusts[] = {{"dev.pub", false}, {"dev.pem", true}};
    const std::string keyFp = [&] {
        bool ok = false;
        const std::string out = commandOutput(
            "openssl pkey -in " + shellQuote(fixture("dev.key")) + " -pubout -outform DER | sha256sum", ok);
        return out.substr(0, out.find(' '));
    }();
    for (const Shape& s : SHAPES) {
        for (const Trust& t : trusts) {
            SCOPED_TRACE(std::string(s.name) + ", trust " + t.file);
            ::unlink(output.c_str());
            Bytes digest;
            ASSERT_EQ(RC_OK, makeUnsigned(s, Engine::Stream, digest));
            const Bytes sig = toolSignSha1(dir, fixture("dev.key"), covered(readFile(unsignedPkg)));
            ASSERT_FALSE(sig.empty());
            writeFile(sigFile, sig);
            VerificationReport report;
            ASSERT_EQ(RC_OK, attach(fixture(t.file), t.certificate, &report)) << report.sentence;
            const Bytes written = readFile(output);
            EXPECT_EQ(signedOracle(s), written);
            const Bytes signedRange(written.begin() + 8, written.end() - sig.size() - 4);
            EXPECT_TRUE(toolVerifiesSha1(dir, fixture("dev.pub"), signedRange, sig));
            EXPECT_EQ(written.size(), report.packageSize);
            EXPECT_EQ(s.layout, report.layout);
            EXPECT_EQ(static_cast<uint32_t>(s.type), report.signType);
            EXPECT_EQ(sig.size(), report.signature.size);
            EXPECT_EQ(keyFp, report.keySha256);
            EXPECT_EQ(imageBytes.size(), report.image.size);
        }
    }
}

TEST_F(Detached, WhatDoesNotCompleteAnUnsignedPackageIsRefusedAndNothingIsWritten) {
    struct Row {
        const char* name;
        const char* trust;  // a public key file
        int rc;
        DecidedBy decidedBy;
        const char* words;  // in the sentence
        const char* line;   // in a log line
    };
    const Row rows[] = {
        {"a signature by another key", "dev.pub", RC_SIGNATURE_INVALID, DecidedBy::SIGNATURE, "does not verify with",
         "verifyImg"},
        {"a truncated signature", "dev.pub", RC_SIGNATURE_INVALID, DecidedBy::SIGNATURE, "does not verify with",
         "verifyImg"},
        {"a tampered unsigned package", "dev.pub", RC_BAD_CHECKSUM, DecidedBy::CRC32, "CRC-32",
         "not an unsigned package"},
        {"tampered contents with their CRC-32 mended", "dev.pub", RC_SIGNATURE_INVALID, DecidedBy::SIGNATURE,
         "does not verify with", "verifyImg"},
        {"a signed package given as unsigned", "dev.pub", RC_OUT_OF_BOUNDS, DecidedBy::LENGTH_WORD,
         "holds a signature already", "not an unsigned package"},
        {"no RUNE", "dev.pub", RC_BAD_MAGIC, DecidedBy::MAGIC, "RUNE", "not an unsigned package"},
        {"another key for type dev", "dev2.pub", RC_SIGNATURE_INVALID, DecidedBy::DEVELOPER_CERTIFICATE,
         "does not certify", "does not certify the signing key"},
    };
    for (const Shape& s : SHAPES) {
        for (const Row& row : rows) {
            const std::string what = row.name;
            const bool devOnly = what == "another key for type dev";
            if (devOnly && s.type != SIGN_TYPE_DEV) continue;
            SCOPED_TRACE(std::string(s.name) + ", " + row.name);
            Bytes digest;
            ASSERT_EQ(RC_OK, makeUnsigned(s, Engine::Memory, digest));
            Bytes pkg = readFile(unsignedPkg);
            const std::string signer = what == "a signature by another key" || devOnly ? "dev2.key" : "dev.key";
            Bytes sig = toolSignSha1(dir, fixture(signer), covered(pkg));
            ASSERT_FALSE(sig.empty());
            if (what == "a truncated signature") sig.pop_back();
            if (what == "a tampered unsigned package") pkg[pkg.size() - 10] ^= 1;
            if (what == "tampered contents with their CRC-32 mended") {
                pkg[pkg.size() - 10] ^= 1;
                fixCrc(pkg);
            }
            if (what == "a signed package given as unsigned") pkg = signedOracle(s);
            if (what == "no RUNE") pkg[0] = 'X';
            writeFile(unsignedPkg, pkg);
            writeFile(sigFile, sig);
            ::unlink(output.c_str());
            LogCapture log;
            VerificationReport report;
            EXPECT_EQ(row.rc, attach(fixture(row.trust), false, &report));
            EXPECT_EQ(row.rc, report.result);
            EXPECT_EQ(row.decidedBy, report.decidedBy) << report.sentence;
            EXPECT_NE(std::string::npos, report.sentence.find(row.words)) << report.sentence;
            bool logged = false;
            for (const std::string& l : log.lines()) logged = logged || l.find(row.line) != std::string::npos;
            EXPECT_TRUE(logged);
            EXPECT_FALSE(exists(output));
            // The same refusal without a report.
            EXPECT_EQ(row.rc, attach(fixture(row.trust), false, nullptr));
        }
    }
}

// The DigestInfo a detached signer is handed: signed raw with PKCS #1 v1.5
// padding (openssl pkeyutl), it gives the signature openssl dgst -sha1 -sign
// makes over the data itself.
TEST(DigestInfo, SignedRawItIsTheSha1Signature) {
    ScratchDir dir;
    const Bytes data = randomBytes(5000, 53);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), md, &mdLength, EVP_sha1(), nullptr));
    const std::vector<unsigned char> info = sha1DigestInfo(std::vector<unsigned char>(md, md + mdLength));
    ASSERT_EQ(35u, info.size());
    EXPECT_TRUE(isSha1DigestInfo(info));
    writeFile(dir.file("info"), Bytes(info.begin(), info.end()));
    ASSERT_EQ(0, run("openssl pkeyutl -sign -inkey " + shellQuote(fixture("dev.key")) + " -in " +
                     shellQuote(dir.file("info")) + " -out " + shellQuote(dir.file("sig")) + " 2>/dev/null"));
    EXPECT_EQ(opensslSignSha1(fixture("dev.key"), data), readFile(dir.file("sig")));
    // Not a SHA-1 digest, not a DigestInfo.
    EXPECT_TRUE(sha1DigestInfo(std::vector<unsigned char>(19, 1)).empty());
    EXPECT_TRUE(sha1DigestInfo(std::vector<unsigned char>(32, 1)).empty());
    std::vector<unsigned char> other = info;
    other[6] ^= 1;  // another algorithm
    EXPECT_FALSE(isSha1DigestInfo(other));
    EXPECT_FALSE(isSha1DigestInfo(std::vector<unsigned char>(info.begin(), info.end() - 1)));
}

}  // namespace

// The unsigned package shrinks and grows back again and again while it is
// attached: a call either writes the whole signed package or leaves the
// output as it was (here: absent), never the unsigned bytes it had copied.
TEST_F(Detached, APackageThatShrinksWhileItIsAttachedLeavesTheOutputAsItWas) {
    imageBytes = randomBytes(3u << 19, 33);
    writeFile(image, imageBytes);
    const Shape& s = SHAPES[1];
    Bytes digest;
    ASSERT_EQ(RC_OK, makeUnsigned(s, Engine::Direct, digest));
    const Bytes whole = readFile(unsignedPkg);
    writeFile(sigFile, toolSignSha1(dir, fixture("dev.key"), covered(whole)));
    const std::vector<std::string> before = dir.entries();
    VerificationReport control;
    ASSERT_EQ(RC_OK, attach(fixture("dev.pub"), false, &control)) << control.sentence;
    ::unlink(output.c_str());
    std::atomic<bool> stop{false};
    std::thread shrinker([&] {
        while (!stop) {
            ::truncate(unsignedPkg.c_str(), static_cast<off_t>(whole.size() / 2));
            std::this_thread::yield();
            const int fd = ::open(unsignedPkg.c_str(), O_WRONLY);
            if (fd >= 0) {
                (void)!::pwrite(fd, whole.data(), whole.size(), 0);
                ::close(fd);
            }
            // Whole most of the time, so that calls pass their check and
            // meet the shrinking as they copy.
            ::usleep(4000);
        }
    });
    int accepted = 0, refused = 0;
    for (int i = 0; i < (quickMode() ? 10 : 60); ++i) {
        ::unlink(output.c_str());
        VerificationReport report;
        const int rc = attach(fixture("dev.pub"), false, &report);
        if (rc == RC_OK) {
            ++accepted;
            EXPECT_EQ(signedOracle(s), readFile(output));
        } else {
            ++refused;
            EXPECT_FALSE(exists(output)) << report.sentence;
        }
        std::vector<std::string> left = dir.entries();
        left.erase(std::remove(left.begin(), left.end(), "signed.pkg"), left.end());
        EXPECT_EQ(before, left);
    }
    stop = true;
    shrinker.join();
    std::printf("attached %d, refused %d\n", accepted, refused);
}

// The unsigned package and its DigestInfo are one outcome: the DigestInfo
// is the RFC 8017 SHA-1 prefix and the covered digest (the SHA-1 by OpenSSL
// here), written in every engine; where the DigestInfo cannot be had (its
// directory is missing, it names the image) neither file appears.
TEST_F(Detached, TheDigestInfoIsPublishedWithTheUnsignedPackageOrNeitherIs) {
    const Bytes prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    const Shape& s = SHAPES[1];
    struct Row {
        const char* name;
        std::string digestInfo;
        int rc;
    };
    const Row rows[] = {
        {"beside the package", dir.file("digest.info"), RC_OK},
        {"in a directory that does not exist", dir.file("none/digest.info"), RC_OPEN_FAILED},
        {"at the image", image, RC_OPEN_FAILED},
    };
    for (const Row& row : rows) {
        for (EngineKind engine : {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT}) {
            SCOPED_TRACE(std::string(row.name) + ", engine " + std::to_string(static_cast<int>(engine)));
            ::unlink(unsignedPkg.c_str());
            ::unlink(dir.file("digest.info").c_str());
            SigningRequest r;
            r.image = image;
            r.layout = s.layout;
            r.certificate = fixture("dev.pem");
            r.output = unsignedPkg;
            r.type = s.type;
            r.engine = engine;
            r.digestInfoOut = row.digestInfo;
            std::vector<unsigned char> digest;
            SigningReport report;
            EXPECT_EQ(row.rc, makeUnsignedPackage(r, digest, &report)) << report.sentence;
            if (row.rc != RC_OK) {
                EXPECT_FALSE(exists(unsignedPkg));
                EXPECT_FALSE(exists(dir.file("digest.info")));
                EXPECT_EQ(imageBytes, readFile(image));
                continue;
            }
            const Bytes expected = unsignedOracle(s);
            EXPECT_EQ(expected, readFile(unsignedPkg));
            Bytes info = prefix;
            const Bytes md = sha1(covered(expected));
            info.insert(info.end(), md.begin(), md.end());
            EXPECT_EQ(info, readFile(row.digestInfo));
        }
    }
}
