// In-memory verification, both layouts: the order of the header checks, the
// free functions, and the signature type query.  The failure tables both
// engines share are in test_engines_verify.cpp.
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

// Copies each character as one byte, with no terminator added, so the result is exactly as long as
// the string.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes the first operand by value and appends to that copy, so nested calls can build a container
// piece by piece without changing the caller's buffers.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// One header or length field: four bytes, least significant first, so word(1) gives 01 00 00 00.
Bytes word(uint32_t v) {
    Bytes b(4);
    putLe32(b, 0, v);
    return b;
}

// Log lines are compared whole, so the trailing newline is part of the expected text.
const std::string kBadMagic = "tessel, DigitalSign::verify, Invalid image block.\n";
const std::string kUntouched = "left here before the call";

// Shared ground for the tests below: helpers that make packages, either with the library or by
// hand, and helpers that verify them. Each test gets a new fixture object, so outputs written by
// one test are not found by another.
class MemoryVerify : public ::testing::Test {
protected:
    // Must stay ahead of imageOut and certOut: members are initialised in declaration order, and
    // both paths are taken from it.
    ScratchDir dir;
    const Bytes image = randomBytes(1000, 21);
    const std::string imageOut = dir.file("image.out");
    const std::string certOut = dir.file("cert.out");

    // Returns the full path so that a call can stand where a package path is wanted. Reusing a
    // name replaces the earlier content.
    std::string put(const std::string& name, const Bytes& content) {
        writeFile(dir.file(name), content);
        return dir.file(name);
    }

    // Signs through fixed scratch names and returns the bytes read back, so a later call that
    // overwrites sign.out cannot change a package already returned.
    Bytes signedPlain(const Bytes& img, const std::string& key, uint32_t type) {
        put("sign.in", img);
        DigitalSign engine;
        // EXPECT rather than ASSERT, because a fatal assertion can only return from a void
        // function.
        EXPECT_EQ(RC_OK, engine.sign(dir.file("sign.in"), dir.file("sign.out"), key, static_cast<SignType>(type)));
        return readFile(dir.file("sign.out"));
    }

    // Passing a certificate as well as a key selects the overload that writes the certificate
    // layout.
    Bytes signedCert(const Bytes& img, const std::string& cert, const std::string& key, uint32_t type) {
        put("sign.in", img);
        DigitalSign engine;
        EXPECT_EQ(RC_OK,
                  engine.sign(dir.file("sign.in"), dir.file("sign.out"), key, cert, static_cast<SignType>(type)));
        return readFile(dir.file("sign.out"));
    }

    // A container laid out and signed here, with openssl making the signature.
    Bytes handBuilt(uint32_t version, uint32_t type, const Bytes* cert, const Bytes& img, const std::string& key) {
        // The first 16 bytes are magic at 0, CRC at 4, version at 8 and type at 12. The CRC starts
        // as zero because it can only be computed once the signature is in place.
        Bytes c = concat(concat(bytesOf("RUNE"), word(0)), concat(word(version), word(type)));
        // A null certificate gives the plain layout, which has no certificate length word either:
        // the image length then follows the type directly.
        if (cert) c = concat(concat(c, word(static_cast<uint32_t>(cert->size()))), *cert);
        c = concat(concat(c, word(static_cast<uint32_t>(img.size()))), img);
        // The signature covers everything from the version to the end of the image, leaving out
        // magic, CRC and its own length word. For a plain container with a 1000-byte image, c
        // holds 16 + 4 + 1000 = 1020 bytes here, of which 1012 are signed.
        Bytes sig = toolSignSha1(dir, key, Bytes(c.begin() + 8, c.end()));
        EXPECT_FALSE(sig.empty());
        c = concat(concat(c, word(static_cast<uint32_t>(sig.size()))), sig);
        // Last, since the checksum also covers the signature; appending anything after this would
        // make the container fail the CRC check.
        fixCrc(c);
        return c;
    }

    // A new engine for each call, so no verification can depend on state left by an earlier one.
    int verifyPlain(const std::string& pkg, const std::string& key, const std::string& out) {
        DigitalSign engine;
        return engine.verify(pkg, key, out);
    }
    int verifyCert(const std::string& pkg, const std::string& ca, const std::string& out, const std::string& cert) {
        DigitalSign engine;
        return engine.verify(pkg, ca, out, cert);
    }
};

// ------------------------------------------------------------ round trips

TEST_F(MemoryVerify, PlainRoundTripWritesExactlyTheImage) {
    const std::string pkg = put("pkg", signedPlain(image, fixture("rsa2048.key"), SIGN_TYPE_1));
    // Leaves 2050 bytes for a 1000-byte image to replace; a writer that did not truncate would
    // leave 1050 old bytes at the end.
    writeFile(imageOut, kUntouched + kUntouched + std::string(2000, 'x'));  // longer: must be truncated
    // Capture begins after signing, so the empty log speaks for the verification alone.
    LogCapture log;
    EXPECT_EQ(RC_OK, verifyPlain(pkg, fixture("rsa2048.pub"), imageOut));
    EXPECT_EQ(Lines{}, log.lines());
    EXPECT_EQ(image, readFile(imageOut));
}

TEST_F(MemoryVerify, VersionZeroPassesInBothLayouts) {
    // The certificate is embedded as the raw bytes of its file, which is why certOut can be
    // compared with it byte for byte.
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
    // A three-byte image keeps the packages short, as every byte of each one costs a full
    // verification.
    const Layout layouts[] = {{"plain", signedPlain(bytesOf("abc"), fixture("rsa2048.key"), SIGN_TYPE_1), false},
                              {"certificate", signedCert(bytesOf("abc"), fixture("dev.pem"), fixture("dev.key"), 0),
                               true}};
    for (const Layout& layout : layouts) {
        for (size_t offset = 0; offset < layout.pkg.size(); ++offset) {
            SCOPED_TRACE(std::string(layout.name) + " layout, offset " + std::to_string(offset));
            // Starts from the intact package each time, so exactly one bit is wrong in any run.
            Bytes flipped = layout.pkg;
            flipped[offset] ^= 0x01;
            const std::string pkg = put("flipped", flipped);
            LogCapture log;
            int rc = layout.cert ? verifyCert(pkg, fixture("ca.pem"), imageOut, certOut)
                                 : verifyPlain(pkg, fixture("rsa2048.pub"), imageOut);
            // Offsets 0 to 3 are the magic. Offsets 9 to 11 are the upper version bytes, where the
            // flip yields at least 256 and is refused as too new. Offset 8 is the low version
            // byte: its flipped value is still accepted, so the CRC reports it, as it does a
            // damaged length field.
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
            // No run in this test may create the outputs, so they need no removal between runs.
            ASSERT_FALSE(exists(imageOut));
            ASSERT_FALSE(exists(certOut));
        }
    }
}

TEST_F(MemoryVerify, VerifyPackageDoesWhatVerifyDoes) {
    Bytes badCrc = signedCert(image, fixture("dev.pem"), fixture("dev.key"), 0);
    // Damages the stored CRC itself; magic and version stay valid, so the checksum check is the
    // one reached.
    badCrc[4] ^= 1;
    struct Case {
        std::string package;
        int rc;
    };
    // The type decides the outcome as much as the files do: dev2.pem is refused under type 0, yet
    // a package carrying it passes under type 2 when signed with ca.key.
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
        // Kept apart from the bytes, since a missing file and an empty one would otherwise compare
        // equal.
        bool image, cert;
        Bytes imageBytes, certBytes;
        bool operator==(const Outcome& o) const {
            return rc == o.rc && lines == o.lines && image == o.image && cert == o.cert &&
                   imageBytes == o.imageBytes && certBytes == o.certBytes;
        }
    };
    // Removes both outputs first, so whatever exists afterwards was left by this call and not by
    // the one it is compared with.
    auto outcome = [&](const std::function<int()>& call) {
        ::unlink(imageOut.c_str());
        ::unlink(certOut.c_str());
        LogCapture log;
        // Braced initialisers are evaluated left to right, so the call runs before its log and
        // files are inspected. Parentheses would not promise that order.
        Outcome o{call(), log.lines(), exists(imageOut), exists(certOut), {}, {}};
        if (o.image) o.imageBytes = readFile(imageOut);
        if (o.cert) o.certBytes = readFile(certOut);
        return o;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        const std::string ca = fixture("ca.pem");
        Outcome method = outcome([&] { return verifyCert(c.package, ca, imageOut, certOut); });
        // The free function takes the outputs before the CA, unlike the method. All are strings,
        // so a swap would still compile.
        Outcome exported = outcome([&] { return verifyPackage(c.package, imageOut, certOut, ca); });
        // Only the method's code is checked against the table; the comparison below carries the
        // result over to verifyPackage.
        EXPECT_EQ(c.rc, method.rc);
        EXPECT_TRUE(method == exported) << "verifyPackage gave " << exported.rc << " with " << exported.lines.size()
                                        << " lines";
    }
}

// ------------------------------------------------------------ getSignType

TEST_F(MemoryVerify, GetSignTypeReadsOffset12Only) {
    // Sixteen bytes of filler with the type written over the last four, at offsets 12 to 15.
    auto header = [](uint32_t type) {
        Bytes b = randomBytes(16, type);  // no magic, no CRC
        putLe32(b, 12, type);
        return b;
    };
    // Fifteen bytes is one short of the end of the type field.
    const std::string missing = dir.file("missing"), shortFile = put("short", Bytes(15, 0));
    struct TypeRow {
        std::string name, path;
        int type;
        Lines lines;
    };
    // An unknown type in a readable file gives SIGN_TYPE_INVALID silently; a file that cannot be
    // read gives the same value with two lines, the reader's first.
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
        // Without this the second query would be compared against the lines of both calls.
        log.clear();
        EXPECT_EQ(row.type, getSignType(row.path));
        EXPECT_EQ(row.lines, log.lines());
    }
}

// Engine objects in several threads at once share nothing of the library's.
TEST_F(MemoryVerify, ConcurrentCallsDoNotMeet) {
    const int threads = 6, rounds = 8;
    // Sized up front and never resized, so each thread can write its own element without a lock.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    LogCapture log;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is by
        // reference and must outlive the threads.
        workers.emplace_back([&, t] {
            const std::string base = dir.file("t" + std::to_string(t));
            // Sizes run from 3000 to 3005 bytes, so data crossing between threads would show in
            // the comparison.
            writeFile(base + ".img", randomBytes(3000 + t, static_cast<uint32_t>(t)));
            for (int r = 0; r < rounds; ++r) {
                // The conditions short-circuit: a round stops at its first failing step and counts
                // once.
                if (signPackage(base + ".img", fixture("dev.pem"), fixture("dev.key"), SIGN_TYPE_DEV, base + ".pkg") !=
                        RC_OK ||
                    verifyPackage(base + ".pkg", base + ".out", base + ".cert", fixture("ca.pem")) != RC_OK ||
                    readFile(base + ".out") != readFile(base + ".img"))
                    ++failures[t];
            }
        });
    }
    // Joining first makes the threads' writes visible and final before the counts are read.
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(std::vector<int>(threads, 0), failures);
    EXPECT_EQ(Lines{}, log.lines());
}

}  // namespace
