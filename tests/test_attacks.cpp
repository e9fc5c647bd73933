// Attacks on valid containers, each in both engines and both layouts: every
// truncation, every bit flip of the covered range with the CRC-32 mended,
// hostile length words, forged and mangled signatures, and developer
// certificates and keys that must not pass, outputs that share one file.
// None may yield RC_OK.  The forged signatures are made with OpenSSL here,
// not with the library.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <pthread.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <random>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/engines.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/streaming.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {


// Results of both engines on one container (the direct engine is held
// against the in-memory one as they are taken).
struct Verdict {
    int memory, stream;
};

const std::string NOT_FORMAL_MEMORY = "tessel, DigitalSign::verify, Image verify failed, not formal image.\n";
const std::string NOT_FORMAL_STREAM = "tessel, DigitalSign::verifyFromBuffer, Image verify failed, not formal image.\n";

std::string show(const Verdict& v) {
    return "in-memory " + std::to_string(v.memory) + ", streaming " + std::to_string(v.stream);
}

// A signed container and the offsets of its fields.  The plain layout is
// signed with rsa2048.key and checked with its public key; the certificate
// layout carries dev.pem with type 0, is signed with dev.key and checked
// against ca.pem.
struct Target {
    Layout layout;
    Bytes image, cert, container;
    size_t certSizeAt = 0, packageSizeAt, signLenAt, sigAt;

    size_t coveredEnd() const { return signLenAt; }
};

class Attack : public ::testing::Test {
protected:
    ScratchDir dir;
    const std::string pkg = dir.file("pkg"), mImage = dir.file("m-image"), mCert = dir.file("m-cert"),
                      sImage = dir.file("s-image"), sCert = dir.file("s-cert"), dImage = dir.file("d-image"),
                      dCert = dir.file("d-cert");

    // A small image keeps the exhaustive tables fast.
    Target target(Layout layout, const std::string& certFile = fixture("dev.pem"),
                  const std::string& key = "", SignType type = SIGN_TYPE_DEV) {
        Target t;
        t.layout = layout;
        t.image = Bytes{'I', 'M', 'A', 'G', 'E', '-', '0', '8'};
        writeFile(dir.file("image"), t.image);
        DigitalSign engine;
        int rc;
        if (layout == Layout::Plain) {
            rc = engine.sign(dir.file("image"), pkg, key.empty() ? fixture("rsa2048.key") : key, SIGN_TYPE_1);
        } else {
            t.cert = readFile(certFile);
            rc = engine.sign(dir.file("image"), pkg, key.empty() ? fixture("dev.key") : key, certFile, type);
        }
        EXPECT_EQ(RC_OK, rc);
        t.container = readFile(pkg);
        t.packageSizeAt = layout == Layout::Plain ? 16 : 20 + t.cert.size();
        if (layout == Layout::Cert) t.certSizeAt = 16;
        t.signLenAt = t.packageSizeAt + 4 + t.image.size();
        t.sigAt = t.signLenAt + 4;
        return t;
    }

    // The direct engine is held against the in-memory one on every
    // container: the same code and lines, and nothing at or beside its
    // outputs unless the package verified.  It runs first, its lines taken
    // and cleared, so that a caller's record holds the other two engines'.
    Verdict verify(Layout layout, const Bytes& container, const std::string& trust = "") {
        for (const std::string& p : {mImage, mCert, sImage, sCert, dImage, dCert}) ::unlink(p.c_str());
        writeFile(pkg, container);
        const std::string by = !trust.empty() ? trust : fixture(layout == Layout::Plain ? "rsa2048.pub" : "ca.pem");
        LogCapture log;
        const int direct = verifyWith(Engine::Direct, layout, pkg, by, dImage, dCert);
        const std::vector<std::string> directSaid = log.lines();
        log.clear();
        const int memory = verifyWith(Engine::Memory, layout, pkg, by, mImage, mCert);
        const std::vector<std::string> memorySaid = log.lines();
        const Verdict v{memory, verifyWith(Engine::Stream, layout, pkg, by, sImage, sCert)};
        EXPECT_EQ(v.memory, direct) << "the direct engine, " << show(v);
        EXPECT_EQ(substituted(directLines(memorySaid), {{mImage, dImage}, {mCert, dCert}}), directSaid);
        if (direct != RC_OK) {
            EXPECT_FALSE(exists(dImage) || exists(dCert)) << "the direct engine wrote a refused payload";
        }
        EXPECT_TRUE(stagedBeside(dImage).empty() && stagedBeside(dCert).empty());
        return v;
    }

    static Bytes mended(Bytes b) {
        if (b.size() >= 8) fixCrc(b);
        return b;
    }
};

// The container with its signature area replaced by `sig` and `signLen`, CRC
// mended.
Bytes withSignature(const Target& t, const Bytes& sig, uint32_t signLen) {
    Bytes b(t.container.begin(), t.container.begin() + static_cast<long>(t.sigAt));
    putLe32(b, t.signLenAt, signLen);
    b.insert(b.end(), sig.begin(), sig.end());
    fixCrc(b);
    return b;
}

// Under TESSEL_QUICK=1 (emulated and leak-checked runs) the exhaustive
// tables keep every byte outside the certificate's text and one in 17 inside.
bool sampledAway(const Target& t, size_t at) {
    const bool inCertText = t.layout == Layout::Cert && at >= 20 && at < t.packageSizeAt;
    return quickMode() && inCertText && (at - 20) % 17 != 0;
}

// TESSEL_FULL_SWEEP=1 (set by CI's fuzzing step) flips every bit of the
// covered range.  Otherwise every bit of the header and the length words is
// still flipped, and of the certificate's and the image's bytes a fixed
// sample: one in eight, chosen by a fixed hash of the offset (splitmix64), so
// the same bytes every run (one in seventeen under TESSEL_QUICK=1).
bool flipSampledAway(const Target& t, size_t at) {
    const char* full = std::getenv("TESSEL_FULL_SWEEP");
    if (full != nullptr && std::string(full) == "1") return false;
    const bool inCert = t.layout == Layout::Cert && at >= 20 && at < t.packageSizeAt;
    const bool inImage = at >= t.packageSizeAt + 4 && at < t.signLenAt;
    if (!inCert && !inImage) return false;
    uint64_t z = at + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return z % (quickMode() ? 17 : 8) != 0;
}

Bytes coveredRange(const Target& t) {
    return Bytes(t.container.begin() + 8, t.container.begin() + static_cast<long>(t.coveredEnd()));
}

}  // namespace

// ------------------------------------------------------------- truncation

// Every prefix: shorter than the header, the documented short-file codes;
// otherwise the CRC-32 no longer matches; and with the CRC-32 mended over the
// prefix, the payload or signature that runs past the end is refused.
TEST_F(Attack, EveryTruncationFails) {
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        const Target t = target(layout);
        for (size_t cut = 0; cut < t.container.size(); ++cut) {
            if (sampledAway(t, cut)) continue;
            SCOPED_TRACE(std::string(name(layout)) + ", cut to " + std::to_string(cut) + " bytes");
            const Bytes prefix(t.container.begin(), t.container.begin() + static_cast<long>(cut));
            Verdict raw = verify(layout, prefix);
            if (cut < 16) {
                EXPECT_EQ(RC_BAD_MAGIC, raw.memory);
                EXPECT_EQ(RC_READ_FAILED, raw.stream);
                continue;
            }
            EXPECT_EQ(RC_BAD_CHECKSUM, raw.memory);
            EXPECT_EQ(RC_BAD_CHECKSUM, raw.stream);
            Verdict fixed = verify(layout, mended(prefix));
            EXPECT_EQ(RC_OUT_OF_BOUNDS, fixed.memory);
            EXPECT_EQ(RC_READ_FAILED, fixed.stream);
        }
    }
}

// -------------------------------------------------------------- bit flips

// Every single-bit change of the covered range, CRC-32 mended.  What each
// part of the range may give: a flipped image or header bit reaches the
// signature check; a flipped certificate bit the chain check, or the
// signature check where the PEM text still decodes to the same certificate;
// a flipped length word anything but RC_OK.
TEST_F(Attack, EveryBitFlipInTheCoveredRangeFails) {
    const std::set<int> anyFailure = {RC_OUT_OF_BOUNDS, RC_READ_FAILED, RC_SIGNATURE_INVALID, RC_DEV_CERT_INVALID};
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        const Target t = target(layout);
        int flips = 0, sampled = 0;
        for (size_t at = 8; at < t.coveredEnd(); ++at) {
            if (flipSampledAway(t, at)) {
                ++sampled;
                continue;
            }
            for (int bit = 0; bit < 8; ++bit) {
                SCOPED_TRACE(std::string(name(layout)) + ", byte " + std::to_string(at) + " bit " +
                             std::to_string(bit));
                Bytes b = t.container;
                b[at] ^= static_cast<unsigned char>(1u << bit);
                const Verdict v = verify(layout, mended(b));
                ++flips;
                ASSERT_NE(RC_OK, v.memory) << show(v);
                ASSERT_NE(RC_OK, v.stream) << show(v);
                const bool inLengthWord = (layout == Layout::Cert && at >= 16 && at < 20) ||
                                          (at >= t.packageSizeAt && at < t.packageSizeAt + 4);
                if (at < 12) {
                    // version: 0 still passes, anything else is too new
                    const int want = (at == 8 && bit == 0) ? RC_SIGNATURE_INVALID : RC_VERSION_TOO_NEW;
                    EXPECT_EQ(want, v.memory) << show(v);
                    EXPECT_EQ(want, v.stream) << show(v);
                } else if (at < 16) {
                    // signType: the plain layout does not read it; in the
                    // certificate layout type 0 becomes another, checked
                    // with the CA's key, which did not sign
                    EXPECT_EQ(RC_SIGNATURE_INVALID, v.memory) << show(v);
                    EXPECT_EQ(RC_SIGNATURE_INVALID, v.stream) << show(v);
                } else if (inLengthWord) {
                    EXPECT_TRUE(anyFailure.count(v.memory) && anyFailure.count(v.stream)) << show(v);
                } else if (layout == Layout::Cert && at < t.packageSizeAt) {
                    EXPECT_TRUE(v.memory == RC_DEV_CERT_INVALID || v.memory == RC_SIGNATURE_INVALID) << show(v);
                    EXPECT_EQ(v.memory, v.stream);
                } else {
                    EXPECT_EQ(RC_SIGNATURE_INVALID, v.memory) << show(v);
                    EXPECT_EQ(RC_SIGNATURE_INVALID, v.stream) << show(v);
                }
            }
        }
        EXPECT_EQ(static_cast<int>(8 * (t.coveredEnd() - 8 - sampled)), flips);
    }
}

// ------------------------------------------------------- hostile lengths

// Length words set to values at the edges of the 32-bit model, CRC-32
// mended.  The in-memory engine refuses any length beyond the data with
// RC_OUT_OF_BOUNDS before writing that payload; the streaming engine refuses
// lengths that carry an offset past 2^31 the same way and reads short
// (RC_READ_FAILED) on the others, leaving the bytes that exist.
TEST_F(Attack, HostileLengthWordsAreRefused) {
    enum Field { CertSize, PackageSize, SignLen };
    enum Out { Absent, Partial, Empty, Any };  // what the payload file of that field holds
    struct Row {
        const char* name;
        Field field;
        std::function<uint64_t(const Target&, size_t at)> value;  // 64-bit: wrapped below
        int memory, stream;
        Out memoryOut, streamOut;
    };
    auto is = [](uint64_t v) { return [v](const Target&, size_t) { return v; }; };
    auto dataLength = [](const Target& t, size_t) { return uint64_t(t.container.size()); };
    auto pastRemaining = [](const Target& t, size_t at) { return uint64_t(t.container.size() - (at + 4) + 1); };
    // The next field's offset, at + 4 + value, wraps to `to`.
    auto wrapsTo = [](uint64_t to) { return [to](const Target&, size_t at) { return (uint64_t(1) << 32) + to - (at + 4); }; };
    const Row rows[] = {
        // The image is "IMAGE-08": a package_size of 0 reads "IMAG" as sign_len.
        {"package_size 0", PackageSize, is(0), RC_OUT_OF_BOUNDS, RC_READ_FAILED, Empty, Empty},
        {"package_size 0x7FFFFFFF", PackageSize, is(0x7FFFFFFF), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS, Absent, Absent},
        {"package_size 0x80000000", PackageSize, is(0x80000000), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS, Absent, Absent},
        {"package_size 0xFFFFFFFF", PackageSize, is(0xFFFFFFFF), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS, Absent, Absent},
        {"package_size the data length", PackageSize, dataLength, RC_OUT_OF_BOUNDS, RC_READ_FAILED, Absent, Partial},
        {"package_size one more than the rest", PackageSize, pastRemaining, RC_OUT_OF_BOUNDS, RC_READ_FAILED, Absent,
         Partial},
        {"package_size wrapping sign_len's offset to 0", PackageSize, wrapsTo(0), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS,
         Absent, Absent},
        {"package_size wrapping sign_len's offset to 16", PackageSize, wrapsTo(16), RC_OUT_OF_BOUNDS,
         RC_OUT_OF_BOUNDS, Absent, Absent},
        // An empty signature verifies nothing.
        {"sign_len 0", SignLen, is(0), RC_SIGNATURE_INVALID, RC_SIGNATURE_INVALID, Any, Any},
        {"sign_len 4096", SignLen, is(4096), RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        {"sign_len 4097", SignLen, is(4097), RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        {"sign_len 0x7FFFFFFF", SignLen, is(0x7FFFFFFF), RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        {"sign_len 0x80000000", SignLen, is(0x80000000), RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        {"sign_len 0xFFFFFFFF", SignLen, is(0xFFFFFFFF), RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        {"sign_len the data length", SignLen, dataLength, RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        {"sign_len one more than the rest", SignLen, pastRemaining, RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        {"sign_len wrapping the end to 0", SignLen, wrapsTo(0), RC_OUT_OF_BOUNDS, RC_READ_FAILED, Any, Any},
        // The chain check reads the certificate before anything after it.
        {"cert_size 0", CertSize, is(0), RC_DEV_CERT_INVALID, RC_DEV_CERT_INVALID, Empty, Empty},
        {"cert_size 0x7FFFFFFF", CertSize, is(0x7FFFFFFF), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS, Absent, Absent},
        {"cert_size 0x80000000", CertSize, is(0x80000000), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS, Absent, Absent},
        {"cert_size 0xFFFFFFFF", CertSize, is(0xFFFFFFFF), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS, Absent, Absent},
        {"cert_size the data length", CertSize, dataLength, RC_OUT_OF_BOUNDS, RC_READ_FAILED, Absent, Partial},
        {"cert_size one more than the rest", CertSize, pastRemaining, RC_OUT_OF_BOUNDS, RC_READ_FAILED, Absent,
         Partial},
        {"cert_size wrapping package_size's offset to 0", CertSize, wrapsTo(0), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS,
         Absent, Absent},
        {"cert_size wrapping package_size's offset to 16", CertSize, wrapsTo(16), RC_OUT_OF_BOUNDS, RC_OUT_OF_BOUNDS,
         Absent, Absent},
    };
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        const Target t = target(layout);
        // Control: the untouched container passes in both engines.
        const Verdict control = verify(layout, t.container);
        ASSERT_EQ(RC_OK, control.memory);
        ASSERT_EQ(RC_OK, control.stream);
        for (const Row& row : rows) {
            if (row.field == CertSize && layout == Layout::Plain) continue;
            SCOPED_TRACE(std::string(row.name) + ", " + name(layout));
            const size_t at = row.field == CertSize ? t.certSizeAt : row.field == PackageSize ? t.packageSizeAt
                                                                                               : t.signLenAt;
            const uint32_t value = static_cast<uint32_t>(row.value(t, at));
            Bytes b = t.container;
            putLe32(b, at, value);
            const Verdict v = verify(layout, mended(b));
            EXPECT_EQ(row.memory, v.memory) << "value " << value;
            EXPECT_EQ(row.stream, v.stream) << "value " << value;

            // The payload that the field sizes, as each engine left it.
            if (row.field == SignLen) continue;
            const size_t from = at + 4;
            const Bytes rest(b.begin() + static_cast<long>(from), b.end());
            const std::pair<std::string, Out> outs[] = {
                {row.field == CertSize ? mCert : mImage, row.memoryOut},
                {row.field == CertSize ? sCert : sImage, row.streamOut},
            };
            for (const auto& [path, want] : outs) {
                SCOPED_TRACE(path);
                if (want == Absent) {
                    EXPECT_FALSE(exists(path));
                } else if (want == Empty) {
                    EXPECT_EQ(Bytes{}, readFile(path));
                } else if (want == Partial) {
                    EXPECT_EQ(rest, readFile(path));  // the bytes that exist
                }
            }
        }
    }
}

// ----------------------------------------------------- forged signatures

// The covered range untouched, the signature replaced (CRC-32 mended): only
// SHA-1 under the trusted key passes; the control row shows that the forging
// itself is sound.
TEST_F(Attack, SignaturesOtherThanTheRightOneFail) {
    struct Row {
        const char* name;
        std::function<Bytes(const Target&, const std::string& key, uint32_t& signLen)> sig;
        int rc;
    };
    const Row rows[] = {
        {"SHA-1 with the right key (control)",
         [](const Target& t, const std::string& key, uint32_t& len) {
             Bytes s = opensslSign(key, EVP_sha1(), coveredRange(t));
             len = static_cast<uint32_t>(s.size());
             return s;
         },
         RC_OK},
        {"SHA-256 with the right key",
         [](const Target& t, const std::string& key, uint32_t& len) {
             Bytes s = opensslSign(key, EVP_sha256(), coveredRange(t));
             len = static_cast<uint32_t>(s.size());
             return s;
         },
         RC_SIGNATURE_INVALID},
        {"SHA-1 with another key of the same size",
         [](const Target& t, const std::string&, uint32_t& len) {
             Bytes s = opensslSign(fixture("rogue.key"), EVP_sha1(), coveredRange(t));
             len = static_cast<uint32_t>(s.size());
             return s;
         },
         RC_SIGNATURE_INVALID},
        {"SHA-1 over the range one byte short",
         [](const Target& t, const std::string& key, uint32_t& len) {
             Bytes r = coveredRange(t);
             r.pop_back();
             Bytes s = opensslSign(key, EVP_sha1(), r);
             len = static_cast<uint32_t>(s.size());
             return s;
         },
         RC_SIGNATURE_INVALID},
        {"all zeros",
         [](const Target& t, const std::string&, uint32_t& len) {
             len = static_cast<uint32_t>(t.container.size() - t.sigAt);
             return Bytes(len, 0);
         },
         RC_SIGNATURE_INVALID},
        {"one byte short",
         [](const Target& t, const std::string&, uint32_t& len) {
             Bytes s(t.container.begin() + static_cast<long>(t.sigAt), t.container.end() - 1);
             len = static_cast<uint32_t>(s.size());
             return s;
         },
         RC_SIGNATURE_INVALID},
        {"one zero byte too many",
         [](const Target& t, const std::string&, uint32_t& len) {
             Bytes s(t.container.begin() + static_cast<long>(t.sigAt), t.container.end());
             s.push_back(0);
             len = static_cast<uint32_t>(s.size());
             return s;
         },
         RC_SIGNATURE_INVALID},
    };
    for (Layout layout : {Layout::Plain, Layout::Cert}) {
        const Target t = target(layout);
        const std::string key = fixture(layout == Layout::Plain ? "rsa2048.key" : "dev.key");
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + name(layout));
            uint32_t signLen = 0;
            const Bytes sig = row.sig(t, key, signLen);
            ASSERT_FALSE(sig.empty());
            LogCapture log;
            const Verdict v = verify(layout, withSignature(t, sig, signLen));
            EXPECT_EQ(row.rc, v.memory);
            EXPECT_EQ(row.rc, v.stream);
            // The payloads were written before the signature was looked at.
            EXPECT_EQ(t.image, readFile(mImage));
            EXPECT_EQ(t.image, readFile(sImage));
            if (row.rc != RC_OK) {
                const std::vector<std::string> lines = log.lines();
                EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                                        "tessel, DigitalSign::verify, Image verify failed, not formal image.\n"));
                EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                                        "tessel, DigitalSign::verifyFromBuffer, Image verify failed, not formal "
                                        "image.\n"));
            }
        }
    }
}

// --------------------------------------------------- developer certificates

// Certificate layout, type 0, each container signed with the key of the
// certificate it embeds: the chain check refuses what the CA did not issue
// validly; an issued certificate whose key cannot have made the RSA
// signature fails at the signature, and so does one whose key is not RSA,
// even with a signature valid under that key.
TEST_F(Attack, DeveloperCertificatesThatMustNotPass) {
    struct Row {
        const char* name;
        std::string cert, key, ca;
        int rc;
        std::string forgeKey = "";  // signs with OpenSSL in the key's own scheme
    };
    const Row rows[] = {
        {"issued by the CA, valid (control)", "dev.pem", "dev.key", "ca.pem", RC_OK},
        {"expired", "dev-expired.pem", "dev.key", "ca.pem", RC_DEV_CERT_INVALID},
        {"not yet valid", "dev-premature.pem", "dev.key", "ca.pem", RC_DEV_CERT_INVALID},
        {"issued by a certificate without the CA constraint", "dev-of-noca.pem", "dev.key", "noca.pem",
         RC_DEV_CERT_INVALID},
        {"issued by another CA", "dev2.pem", "dev2.key", "ca.pem", RC_DEV_CERT_INVALID},
        {"trusted CA, developer of another", "dev.pem", "dev.key", "ca2.pem", RC_DEV_CERT_INVALID},
        {"self-signed", "self-signed.pem", "rogue.key", "ca.pem", RC_DEV_CERT_INVALID},
        {"issued by the CA with an EC key", "dev-ec.pem", "dev.key", "ca.pem", RC_SIGNATURE_INVALID},
        {"issued by the CA with an EC key, ECDSA by that key", "dev-ec.pem", "dev.key", "ca.pem",
         RC_SIGNATURE_INVALID, "ec.key"},
        {"issued by the CA with a DSA key, DSA by that key", "dev-dsa.pem", "dev.key", "ca.pem",
         RC_SIGNATURE_INVALID, "dsa.key"},
        // Only the first certificate of the file counts, not the valid second.
        {"an untrusted certificate first, a valid one second", "two-certs.pem", "dev.key", "ca.pem",
         RC_DEV_CERT_INVALID},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Target t = target(Layout::Cert, fixture(row.cert), fixture(row.key), SIGN_TYPE_DEV);
        Bytes container = t.container;
        if (!row.forgeKey.empty()) {
            const Bytes sig = opensslSign(fixture(row.forgeKey), EVP_sha1(), coveredRange(t));
            ASSERT_TRUE(opensslVerifySha1(fixture(row.cert), coveredRange(t), sig)) << "the forging must be sound";
            container = withSignature(t, sig, static_cast<uint32_t>(sig.size()));
        }
        LogCapture log;
        const Verdict v = verify(Layout::Cert, container, fixture(row.ca));
        EXPECT_EQ(row.rc, v.memory);
        EXPECT_EQ(row.rc, v.stream);
        // The certificate file holds the embedded bytes; the image follows
        // only a chain that passed.
        EXPECT_EQ(t.cert, readFile(mCert));
        EXPECT_EQ(t.cert, readFile(sCert));
        EXPECT_EQ(row.rc != RC_DEV_CERT_INVALID, exists(mImage));
        EXPECT_EQ(row.rc != RC_DEV_CERT_INVALID, exists(sImage));
        if (row.rc == RC_DEV_CERT_INVALID) {
            const std::vector<std::string> lines = log.lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                                    "tessel, DigitalSign::verify, verify developer cert failed, dev_cert_path : " +
                                        mCert + "\n"));
            EXPECT_EQ("tessel, DigitalSign::verifyFromBuffer, verify developer cert failed, dev_cert_path : " + sCert +
                          "\n",
                      lines.back());
        }
        // A key of another type is refused where the key is taken, as the
        // public-key verifiers refuse it.
        if (!row.forgeKey.empty()) {
            EXPECT_EQ((std::vector<std::string>{
                          "tessel, DigitalSign::verifyImgFromCert, error X509_get_pubkey\n", NOT_FORMAL_MEMORY,
                          AVAILABLE, "tessel, Buffer::verifyImgFromCert, error X509_get_pubkey\n",
                          NOT_FORMAL_STREAM}),
                      log.lines());
        }
    }
}

// ------------------------------------------------ outputs that share a file

// Both outputs in one file, or the certificate output a link to the image
// output: the certificate is written, checked, then overwritten by the
// image.  The forged container carries the vendor's certificate, which
// passes the chain check, and ends its image with the attacker's
// self-signed certificate, whose key made the signature: an engine that read
// its key back from the certificate output would find the attacker's.  The
// genuine container verifies however the outputs are placed.
TEST_F(Attack, OutputsThatShareOneFileAreNeverReadBack) {
    Bytes forgedImage;
    const Bytes forged = forgedDeveloperContainer(3000, 41, forgedImage);
    ASSERT_FALSE(forged.empty());
    const Target genuine = target(Layout::Cert);
    const std::vector<std::string> refused = {
        "tessel, DigitalSign::verifyImgFromCert, error EVP_VerifyFinal\n", NOT_FORMAL_MEMORY,
        AVAILABLE, "tessel, Buffer::verifyImgFromCert, error EVP_VerifyFinal\n", NOT_FORMAL_STREAM};
    struct Row {
        const char* name;
        const Bytes& container;
        const Bytes& image;
        int rc;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"the forged container", forged, forgedImage, RC_SIGNATURE_INVALID, refused},
        {"the genuine container", genuine.container, genuine.image, RC_OK, {AVAILABLE}},
    };
    enum class Sharing { Separate, OnePath, Link };
    const std::pair<Sharing, const char*> sharings[] = {
        {Sharing::Separate, "separate files (control)"},
        {Sharing::OnePath, "one path for both outputs"},
        {Sharing::Link, "the certificate output a link to the image output"}};
    for (const auto& [sharing, how] : sharings) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + how);
            for (const std::string& p : {mImage, mCert, sImage, sCert}) ::unlink(p.c_str());
            std::string memCert = mCert, streamCert = sCert;
            if (sharing == Sharing::OnePath) {
                memCert = mImage;
                streamCert = sImage;
            } else if (sharing == Sharing::Link) {
                ASSERT_EQ(0, ::symlink(mImage.c_str(), mCert.c_str()));
                ASSERT_EQ(0, ::symlink(sImage.c_str(), sCert.c_str()));
            }
            writeFile(pkg, row.container);
            LogCapture log;
            DigitalSign engine;
            const Verdict v{engine.verify(pkg, fixture("ca.pem"), mImage, memCert),
                            engine.verifyFromBuffer(pkg, fixture("ca.pem"), sImage, streamCert)};
            EXPECT_EQ(row.rc, v.memory);
            EXPECT_EQ(row.rc, v.stream);
            EXPECT_EQ(row.lines, log.lines());
            // The image is written last, over the certificate where they share.
            EXPECT_EQ(row.image, readFile(mImage));
            EXPECT_EQ(row.image, readFile(sImage));
            // The direct engine renames the image last, onto the certificate's
            // name where they share one, and onto a link in place of its target.
            for (const std::string& p : {dImage, dCert}) ::unlink(p.c_str());
            std::string directCert = dCert;
            if (sharing == Sharing::OnePath) directCert = dImage;
            if (sharing == Sharing::Link) {
                ASSERT_EQ(0, ::symlink(dImage.c_str(), dCert.c_str()));
            }
            EXPECT_EQ(row.rc, verifyWith(Engine::Direct, Layout::Cert, pkg, fixture("ca.pem"), dImage, directCert));
            if (row.rc == RC_OK) {
                EXPECT_EQ(row.image, readFile(dImage));
            } else {
                EXPECT_FALSE(exists(dImage));
            }
        }
    }
}

// ------------------------------------------------- outputs that name an input

namespace {

// One verification call as a caller makes it: an engine, with or without a
// policy (one that names an anchor file), or a free function.
struct Call {
    const char* name;
    Engine engine;
    bool withPolicy;
    bool freeFunction;
};
const Call CALLS[] = {
    {"DigitalSign::verify", Engine::Memory, false, false},
    {"DigitalSign::verifyFromBuffer", Engine::Stream, false, false},
    {"DigitalSign::verifyWithPolicy", Engine::Memory, true, false},
    {"DigitalSign::verifyFromBufferWithPolicy", Engine::Stream, true, false},
    // verifyPackage is the in-memory certificate layout, verifyUsbDeploy the
    // streaming plain layout.
    {"the free function", Engine::Memory, false, true},
    {"verifyPackage, direct", Engine::Direct, false, false},
    {"verifyPackage, direct, with a policy", Engine::Direct, true, false},
};

int callVerify(const Call& call, Layout layout, const std::string& pkg, const std::string& trust,
               const std::string& imageOut, const std::string& certOut, const std::string& anchor) {
    VerifyPolicy policy;
    policy.anchors = {anchor};
    if (call.engine == Engine::Direct)
        return call.withPolicy ? verifyWithPolicy(call.engine, layout, pkg, trust, imageOut, certOut, policy)
                               : verifyWith(call.engine, layout, pkg, trust, imageOut, certOut);
    DigitalSign e;
    const bool memory = call.engine == Engine::Memory;
    if (layout == Layout::Plain) {
        if (call.freeFunction) return verifyUsbDeploy(pkg, imageOut, trust);
        if (call.withPolicy)
            return memory ? e.verifyWithPolicy(pkg, trust, imageOut, policy)
                          : e.verifyFromBufferWithPolicy(pkg, trust, imageOut, policy);
        return memory ? e.verify(pkg, trust, imageOut) : e.verifyFromBuffer(pkg, trust, imageOut);
    }
    if (call.freeFunction) return verifyPackage(pkg, imageOut, certOut, trust);
    if (call.withPolicy)
        return memory ? e.verifyWithPolicy(pkg, trust, imageOut, certOut, policy)
                      : e.verifyFromBufferWithPolicy(pkg, trust, imageOut, certOut, policy);
    return memory ? e.verify(pkg, trust, imageOut, certOut) : e.verifyFromBuffer(pkg, trust, imageOut, certOut);
}

}  // namespace

// The attacker's package: a self-signed developer certificate
// (self-signed.pem) and a signature by the attacker's key (rogue.key).  An
// engine that wrote the certificate out before it read the CA file, with the
// certificate output on the CA file or on a link to it or to a policy
// anchor, would trust the certificate it had just written there, report
// RC_OK and leave the CA file replaced.  Every output that names an input of
// the call, by its name, a symbolic or a hard link, is refused before
// anything is written, and the input stays byte for byte as it was.
TEST_F(Attack, OutputsThatNameAnInputOfTheCallAreRefusedBeforeAnythingIsWritten) {
    const std::string ca = dir.file("ca.pem"), anchor = dir.file("anchor.pem"), pub = dir.file("key.pub"),
                      link = dir.file("link"), imageOut = dir.file("image.out"), certOut = dir.file("cert.out");
    const Target attacker = target(Layout::Cert, fixture("self-signed.pem"), fixture("rogue.key"), SIGN_TYPE_DEV);
    const Bytes attackerPkg = attacker.container, plainPkg = target(Layout::Plain).container;
    enum class Via { Name, Symlink, Hardlink };
    enum class Out { Image, Cert };
    struct Row {
        const char* name;
        Layout layout;
        Out out;
        Via via;
        std::string input;  // the file the output names
        bool policyOnly;    // an input of the calls with a policy alone
    };
    const Row rows[] = {
        {"the certificate output is the CA file", Layout::Cert, Out::Cert, Via::Name, ca, false},
        {"the certificate output is a link to the CA file", Layout::Cert, Out::Cert, Via::Symlink, ca, false},
        {"the certificate output is a hard link to the CA file", Layout::Cert, Out::Cert, Via::Hardlink, ca, false},
        {"the certificate output is a link to a policy anchor", Layout::Cert, Out::Cert, Via::Symlink, anchor, true},
        {"the image output is a link to the CA file", Layout::Cert, Out::Image, Via::Symlink, ca, false},
        {"the image output is the package", Layout::Cert, Out::Image, Via::Name, pkg, false},
        {"the image output is a link to the package", Layout::Plain, Out::Image, Via::Symlink, pkg, false},
        {"the image output is the public key", Layout::Plain, Out::Image, Via::Name, pub, false},
        {"the image output is a link to the public key", Layout::Plain, Out::Image, Via::Symlink, pub, false},
    };
    for (const Row& row : rows) {
        for (const Call& call : CALLS) {
            if (row.policyOnly && !call.withPolicy) continue;
            SCOPED_TRACE(std::string(row.name) + ", " + call.name + ", " + name(row.layout));
            for (const std::string& p : {imageOut, certOut, link}) ::unlink(p.c_str());
            writeFile(ca, readFile(fixture("ca.pem")));
            writeFile(anchor, readFile(fixture("ca2.pem")));
            writeFile(pub, readFile(fixture("rsa2048.pub")));
            writeFile(pkg, row.layout == Layout::Cert ? attackerPkg : plainPkg);
            const Bytes before = readFile(row.input);
            std::string out = row.input;
            if (row.via != Via::Name) {
                const int made = row.via == Via::Symlink ? ::symlink(row.input.c_str(), link.c_str())
                                                         : ::link(row.input.c_str(), link.c_str());
                ASSERT_EQ(0, made);
                out = link;
            }
            const std::string& imagePath = row.out == Out::Image ? out : imageOut;
            const std::string& certPath = row.out == Out::Cert ? out : certOut;
            const std::string trust = row.layout == Layout::Cert ? ca : pub;
            const bool streaming = call.freeFunction ? row.layout == Layout::Plain : call.engine == Engine::Stream;
            const Engine engine = streaming ? Engine::Stream : call.freeFunction ? Engine::Memory : call.engine;
            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, callVerify(call, row.layout, pkg, trust, imagePath, certPath, anchor));
            std::vector<std::string> want;
            if (streaming) want.push_back(AVAILABLE);
            want.push_back(
                fmt("tessel, %s, output names an input of the call, path : %s\n", verifyMethod(engine), out.c_str()));
            EXPECT_EQ(want, log.lines());
            EXPECT_EQ(before, readFile(row.input)) << "the input was written over";
            EXPECT_FALSE(exists(row.out == Out::Image ? certOut : imageOut)) << "the other output was written";
        }
    }
    // Control: with separate outputs the attacker's package is refused at
    // its certificate, and the CA file is as it was.
    for (const Call& call : CALLS) {
        SCOPED_TRACE(std::string("separate outputs, ") + call.name);
        writeFile(pkg, attackerPkg);
        ::unlink(certOut.c_str());
        EXPECT_EQ(RC_DEV_CERT_INVALID, callVerify(call, Layout::Cert, pkg, ca, imageOut, certOut, anchor));
        EXPECT_EQ(readFile(fixture("ca.pem")), readFile(ca));
        // The direct engine writes no refused payload.
        if (call.engine == Engine::Direct) {
            EXPECT_FALSE(exists(certOut));
        } else {
            EXPECT_EQ(attacker.cert, readFile(certOut));
        }
    }
}

// ------------------------------------------------- long certificate slots

// Verification reads the first MiB of the certificate slot and takes its
// first 16 certificates, so that a package cannot make it hold or parse
// more: a certificate beyond either is not seen, in both engines, with the
// chain step's code and lines.  Each refused row has its control, the same
// slot with the certificate just within the limit.
TEST_F(Attack, CertificateSlotsAreParsedOnlyToTheirLimits) {
    const Bytes legacy = readFile(fixture("dev.pem")), dev = readFile(fixture("pki/dev.pem")),
                intermediate = readFile(fixture("pki/int.pem")), other = readFile(fixture("pki/root2.pem"));
    const size_t mib = size_t(1) << 20;
    // Text lines a PEM reader passes over, `n` bytes of them.
    auto padding = [](size_t n) {
        Bytes b(n, 'x');
        for (size_t i = 63; i < n; i += 64) b[i] = '\n';
        if (n > 0) b[n - 1] = '\n';
        return b;
    };
    auto concat = [](std::vector<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The developer certificate, `fillers` unrelated certificates, then its intermediate.
    auto chain = [&](int fillers) {
        std::vector<Bytes> parts{dev};
        parts.insert(parts.end(), fillers, other);
        parts.push_back(intermediate);
        return concat(parts);
    };
    const std::string certOut = dir.file("cert.out"), imageOut = dir.file("image.out");
    auto devRefused = [&](Engine e, const std::string& reason) {
        return fmt("tessel, %s, verify developer cert failed%s, dev_cert_path : %s\n", verifyMethod(e),
                   reason.c_str(), certOut.c_str());
    };
    const std::string noCertificate = "tessel, VerifyDCChain::verify, loadCertfile failed, certFile : " + certOut +
                                      ".\n";
    struct Row {
        const char* name;
        Bytes slot;
        // A policy that takes the slot's intermediates, the slot of pki/ under
        // pki/root.pem; otherwise the default check of dev.pem under ca.pem.
        bool chainFromPackage;
        int rc;
        std::function<std::vector<std::string>(Engine)> lines;  // after the streaming engine's first
    };
    const Row rows[] = {
        {"the certificate ends at the first MiB (control)", concat({padding(mib - legacy.size()), legacy}), false,
         RC_OK, [](Engine) { return std::vector<std::string>{}; }},
        {"the certificate begins after a MiB of padding", concat({padding(mib + 1), legacy}), false,
         RC_DEV_CERT_INVALID, [&](Engine e) { return std::vector<std::string>{noCertificate, devRefused(e, "")}; }},
        {"under a policy, the certificate after a MiB of padding", concat({padding(mib + 1), dev}), true,
         RC_DEV_CERT_INVALID,
         [&](Engine e) {
             return std::vector<std::string>{devRefused(e, ": the package's certificate slot holds no certificate")};
         }},
        {"the intermediate is the 16th certificate (control)", chain(14), true, RC_OK,
         [](Engine) { return std::vector<std::string>{}; }},
        {"the intermediate is the 17th certificate", chain(15), true, RC_DEV_CERT_INVALID,
         [&](Engine e) {
             return std::vector<std::string>{
                 devRefused(e, ": unable to get local issuer certificate (depth 0, /CN=tessel developer)")};
         }},
    };
    const Bytes image = randomBytes(1000, 23);
    writeFile(dir.file("image"), image);
    for (const Row& row : rows) {
        writeFile(dir.file("slot"), row.slot);
        DigitalSign signer;
        ASSERT_EQ(RC_OK, signer.sign(dir.file("image"), pkg, fixture(row.chainFromPackage ? "pki/dev.key" : "dev.key"),
                                     dir.file("slot"), SIGN_TYPE_DEV));
        VerifyPolicy policy;
        policy.chainFromPackage = row.chainFromPackage;
        const std::string trust = fixture(row.chainFromPackage ? "pki/root.pem" : "ca.pem");
        for (Engine e : VERIFIERS) {
            SCOPED_TRACE(std::string(row.name) + ", " + name(e));
            ::unlink(imageOut.c_str());
            ::unlink(certOut.c_str());
            LogCapture log;
            EXPECT_EQ(row.rc, verifyWithPolicy(e, Layout::Cert, pkg, trust, imageOut, certOut, policy));
            std::vector<std::string> want = row.lines(e);
            if (e == Engine::Stream) want.insert(want.begin(), AVAILABLE);
            // The direct engine keeps no more of a slot than its first MiB,
            // and refuses a longer one rather than judge it by that part.
            if (e == Engine::Direct && row.slot.size() > mib)
                want = {fmt("tessel, DirectEngine::verify, certificate slot too large, cert_size : %zu, package : %s\n",
                            row.slot.size(), pkg.c_str())};
            EXPECT_EQ(want, log.lines());
            EXPECT_EQ(row.rc == RC_OK, exists(imageOut));
            if (e != Engine::Direct || row.rc == RC_OK) {
                EXPECT_EQ(row.slot, readFile(certOut));
            } else {
                EXPECT_FALSE(exists(certOut));
            }
        }
    }
}

// ------------------------------------------------------------ public keys

// The same RSA key in two PEM forms: only the SubjectPublicKeyInfo form
// ("BEGIN PUBLIC KEY") is read; the PKCS #1 form ("BEGIN RSA PUBLIC KEY") is
// refused where the key is read.
TEST_F(Attack, PublicKeysAreReadOnlyInTheSubjectPublicKeyInfoForm) {
    // Converted back by openssl, the PKCS #1 file gives the other byte for byte.
    ASSERT_EQ(0, run("openssl rsa -RSAPublicKey_in -in " + shellQuote(fixture("rsa2048-pkcs1.pub")) + " -pubout -out " +
                     shellQuote(dir.file("spki.pub")) + " 2>/dev/null"));
    ASSERT_EQ(readFile(fixture("rsa2048.pub")), readFile(dir.file("spki.pub")));
    struct Row {
        const char* name;
        std::string key;
        int rc;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"SubjectPublicKeyInfo (control)", "rsa2048.pub", RC_OK, {AVAILABLE}},
        {"PKCS #1", "rsa2048-pkcs1.pub", RC_SIGNATURE_INVALID,
         {"tessel, DigitalSign::verifyImg, error PEM_read_RSAPublicKey\n", NOT_FORMAL_MEMORY,
          AVAILABLE, "tessel, Buffer::verifyImg, error PEM_read_RSAPublicKey\n",
          NOT_FORMAL_STREAM}},
    };
    const Target t = target(Layout::Plain);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        const Verdict v = verify(Layout::Plain, t.container, fixture(row.key));
        EXPECT_EQ(row.rc, v.memory);
        EXPECT_EQ(row.rc, v.stream);
        EXPECT_EQ(row.lines, log.lines());
    }
}

// ------------------------------------------------- outputs beside another user

namespace {

// One request-API call whose outputs land in `dir`: a verification of a
// genuine certificate-layout package (image and certificate out) or a
// signing (the package out), on `engine`.
struct OutputCall {
    const char* name;
    bool signing;
    EngineKind engine;
};
const OutputCall OUTPUT_CALLS[] = {
    {"verifyPackage, in memory", false, EngineKind::MEMORY},
    {"verifyPackage, streaming", false, EngineKind::STREAM},
    {"verifyPackage, direct", false, EngineKind::DIRECT},
    {"signPackage, in memory", true, EngineKind::MEMORY},
    {"signPackage, streaming", true, EngineKind::STREAM},
    {"signPackage, direct", true, EngineKind::DIRECT},
};

// The outputs a call writes in `dir`.
std::vector<std::string> outputsOf(const OutputCall& call, const std::string& dir) {
    if (call.signing) return {dir + "/out.pkg"};
    return {dir + "/image.out", dir + "/cert.out"};
}

int callWithOutputs(const OutputCall& call, const ScratchDir& inputs, const std::string& dir) {
    const std::vector<std::string> outs = outputsOf(call, dir);
    if (call.signing) {
        SigningRequest r = signingRequest(call.engine, Layout::Cert, inputs.file("image"), outs[0], fixture("dev.key"),
                                          fixture("dev.pem"), SIGN_TYPE_DEV);
        return signPackage(r, nullptr);
    }
    VerificationRequest r;
    r.package = inputs.file("genuine.pkg");
    r.layout = PackageLayout::CERTIFICATE;
    r.trust = fixture("ca.pem");
    r.imageOut = outs[0];
    r.certOut = outs[1];
    r.engine = call.engine;
    return verifyPackage(r, nullptr);
}

// A sticky directory everyone may write, as /tmp, inside a scratch
// directory the other user may pass through.
struct SharedDirectory {
    ScratchDir scratch;
    std::string path = scratch.file("shared");
    SharedDirectory() {
        ::chmod(scratch.path().c_str(), 0755);
        ::mkdir(path.c_str(), 0777);
        ::chmod(path.c_str(), 01777);
    }
    void clear() const {
        for (const std::string& left : entriesOf(path)) ::unlink((path + "/" + left).c_str());
    }
};

// A file open to everyone at `path`, made by the calling user.
bool plantOpenFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool opened = ::fchmod(fd, 0666) == 0;
    ::close(fd);
    return opened;
}

bool openableForWriting(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

}  // namespace

// Another user plants empty files open to everyone (0666) at root's output
// names, before the call or while it runs, and afterwards tries to open
// them for writing.  Root's outputs carry root's own bits (what the umask
// leaves of 0666) and owner whatever stood there: the planter never writes
// root's verified image or signed package.
TEST_F(Attack, APlantedOrRacedFileAtTheOutputLendsItsPermissionBitsToNobody) {
    OtherUser other;
    if (!other.available()) GTEST_SKIP() << "needs root and useradd for a second user";
    writeFile(dir.file("image"), randomBytes(4 << 20, 27));
    ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), dir.file("genuine.pkg"),
                              fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV));
    ::chmod(dir.path().c_str(), 0755);
    const mode_t umask = ::umask(022);
    for (const OutputCall& call : OUTPUT_CALLS) {
        for (bool raced : {false, true}) {
            SCOPED_TRACE(std::string(call.name) + (raced ? ", planted during the call" : ", planted before it"));
            SharedDirectory shared;
            const std::vector<std::string> outs = outputsOf(call, shared.path);
            // Before the call, or as soon as the call opens its input: an
            // inotify watch on the input tells the planter.
            const std::string input = dir.file(call.signing ? "image" : "genuine.pkg");
            int opened = -1;
            UserAtWork planter(
                other,
                [&] {
                    if (raced) {
                        opened = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                        return opened >= 0 && ::inotify_add_watch(opened, input.c_str(), IN_OPEN) >= 0;
                    }
                    for (const std::string& out : outs)
                        if (!plantOpenFile(out)) return false;
                    return true;
                },
                [&] {
                    alignas(inotify_event) char events[4096];
                    if (raced && ::read(opened, events, sizeof events) > 0)
                        for (const std::string& out : outs) plantOpenFile(out);
                    return 0;
                },
                [&] {
                    int opened = 0;
                    for (const std::string& out : outs) opened |= openableForWriting(out) ? 1 : 0;
                    return opened;
                });
            if (!planter.available()) {
                ::umask(umask);
                GTEST_SKIP() << "the other user cannot be taken on here (an emulator that keeps its own ids?)";
            }
            EXPECT_EQ(RC_OK, callWithOutputs(call, dir, shared.path));
            EXPECT_EQ(0, planter.stop()) << "the other user opened an output for writing";
            for (const std::string& out : outs) {
                struct stat st;
                ASSERT_EQ(0, ::lstat(out.c_str(), &st)) << out;
                EXPECT_EQ(0u, st.st_uid) << out;
                EXPECT_EQ(0644u, st.st_mode & 07777) << out;
            }
            shared.clear();
        }
    }
    ::umask(umask);
}

// A link at the output is followed only where protected_symlinks would
// follow it: another user's link in a sticky directory that everyone may
// write, pointing at root's file, is refused and the file stays as it was;
// root's own link there is followed, in every engine of the requests.
TEST_F(Attack, ALinkAtTheOutputIsFollowedOnlyWhereProtectedSymlinksWould) {
    OtherUser other;
    if (!other.available()) GTEST_SKIP() << "needs root and useradd for a second user";
    writeFile(dir.file("image"), randomBytes(64 << 10, 28));
    ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), dir.file("genuine.pkg"),
                              fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV));
    ::chmod(dir.path().c_str(), 0755);
    for (const OutputCall& call : OUTPUT_CALLS) {
        for (bool othersLink : {true, false}) {
            SCOPED_TRACE(std::string(call.name) + (othersLink ? ", the other user's link" : ", root's own link"));
            SharedDirectory shared;
            const std::vector<std::string> outs = outputsOf(call, shared.path);
            std::vector<std::string> targets;
            for (const std::string& out : outs) {
                targets.push_back(shared.scratch.file("target-" + out.substr(out.find_last_of('/') + 1)));
                writeFile(targets.back(), std::string("root's"));
            }
            auto plantLinks = [&] {
                for (size_t i = 0; i < outs.size(); ++i)
                    if (::symlink(targets[i].c_str(), outs[i].c_str()) != 0) return false;
                return true;
            };
            if (othersLink) {
                UserAtWork planter(other, plantLinks, [] { return 0; }, [] { return 0; });
                if (!planter.available()) GTEST_SKIP() << "the other user cannot be taken on here";
                planter.stop();
            } else {
                ASSERT_TRUE(plantLinks());
            }
            const int rc = callWithOutputs(call, dir, shared.path);
            for (size_t i = 0; i < outs.size(); ++i) {
                struct stat st;
                EXPECT_EQ(0, ::lstat(outs[i].c_str(), &st));
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << outs[i];
                if (othersLink) {
                    EXPECT_EQ(Bytes({'r', 'o', 'o', 't', '\'', 's'}), readFile(targets[i])) << targets[i];
                } else {
                    EXPECT_NE(Bytes({'r', 'o', 'o', 't', '\'', 's'}), readFile(targets[i])) << targets[i];
                }
            }
            EXPECT_EQ(othersLink ? RC_OPEN_FAILED : RC_OK, rc);
            shared.clear();
        }
    }
}

// Signing with the output naming its own key or certificate file, by name or
// through a link: refused in every engine, by the format's functions and by
// the requests alike, and the key and certificate stay byte for byte.
TEST_F(Attack, SigningOntoItsOwnKeyOrCertificateIsRefused) {
    const std::string key = dir.file("dev.key"), cert = dir.file("dev.pem"), link = dir.file("link");
    writeFile(dir.file("image"), randomBytes(3 * STREAM_CHUNK_SIZE + 5, 29));
    struct Row {
        const char* name;
        std::string names;  // the input the output names
        bool viaLink;
    };
    const Row rows[] = {
        {"the output is the key file", key, false},
        {"the output is a link to the key file", key, true},
        {"the output is the certificate file", cert, false},
        {"the output is a link to the certificate file", cert, true},
    };
    struct Signing {
        const char* name;
        std::function<int(const std::string& output)> call;
        std::string line;  // the line that names the output, "" for the format's own
    };
    const auto request = [&](EngineKind engine) {
        return [&, engine](const std::string& output) {
            return signPackage(signingRequest(engine, Layout::Cert, dir.file("image"), output, key, cert, SIGN_TYPE_DEV),
                               nullptr);
        };
    };
    const Signing signings[] = {
        {"DigitalSign::sign", [&](const std::string& output) {
             return signWith(Engine::Memory, Layout::Cert, dir.file("image"), output, key, cert, SIGN_TYPE_DEV);
         }, ""},
        {"DigitalSign::signFromBuffer", [&](const std::string& output) {
             return signWith(Engine::Stream, Layout::Cert, dir.file("image"), output, key, cert, SIGN_TYPE_DEV);
         }, ""},
        {"signPackage, in memory", request(EngineKind::MEMORY), "DigitalSign::sign"},
        {"signPackage, streaming", request(EngineKind::STREAM), "DigitalSign::signFromBuffer"},
        {"signPackage, direct", request(EngineKind::DIRECT), "DirectEngine::sign"},
    };
    for (const Row& row : rows) {
        for (const Signing& signing : signings) {
            SCOPED_TRACE(std::string(row.name) + ", " + signing.name);
            writeFile(key, readFile(fixture("dev.key")));
            writeFile(cert, readFile(fixture("dev.pem")));
            ::unlink(link.c_str());
            if (row.viaLink) {
                ASSERT_EQ(0, ::symlink(row.names.c_str(), link.c_str()));
            }
            const std::string output = row.viaLink ? link : row.names;
            LogCapture log;
            EXPECT_EQ(RC_OPEN_FAILED, signing.call(output));
            if (!signing.line.empty()) {
                const std::string line =
                    fmt("tessel, %s, output names an input of the call, path : %s\n", signing.line.c_str(), output.c_str());
                const std::vector<std::string> lines = log.lines();
                EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line;
            }
            EXPECT_EQ(readFile(fixture("dev.key")), readFile(key)) << "the key was written over";
            EXPECT_EQ(readFile(fixture("dev.pem")), readFile(cert)) << "the certificate was written over";
            if (row.viaLink) {
                struct stat st;
                EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
            }
        }
    }
    // Control: an output of its own signs.
    for (const Signing& signing : signings) {
        SCOPED_TRACE(std::string("an output of its own, ") + signing.name);
        EXPECT_EQ(RC_OK, signing.call(dir.file("own.pkg")));
    }
}

// The image output turns into a directory while the package is read: the
// certificate cannot be left new beside an old image.  Whatever was at the
// certificate output before (a file, or nothing) is there after, in every
// engine of the requests; the direct engine, which had both ready, has
// published the certificate first and withdrawn it.
TEST_F(Attack, AHalfPublishedPairIsWithdrawn) {
    writeFile(dir.file("image"), randomBytes(2 << 20, 30));
    ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), pkg, fixture("dev.key"),
                              fixture("dev.pem"), SIGN_TYPE_DEV));
    const std::string imageOut = dir.file("image.out"), certOut = dir.file("cert.out");
    for (EngineKind engine : {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT}) {
        for (bool certBefore : {true, false}) {
            SCOPED_TRACE(std::string(name(engine == EngineKind::MEMORY   ? Engine::Memory
                                          : engine == EngineKind::STREAM ? Engine::Stream
                                                                         : Engine::Direct)) +
                         (certBefore ? ", an old certificate output" : ", no certificate output before"));
            ::rmdir(imageOut.c_str());
            ::unlink(imageOut.c_str());
            ::unlink(certOut.c_str());
            writeFile(imageOut, std::string("old image"));
            if (certBefore) writeFile(certOut, std::string("old certificate"));
            VerificationRequest r;
            r.package = pkg;
            r.layout = PackageLayout::CERTIFICATE;
            r.trust = fixture("ca.pem");
            r.imageOut = imageOut;
            r.certOut = certOut;
            r.engine = engine;
            r.progress = [&](uint64_t done, uint64_t total) {
                if (done != total) return;
                ::unlink(imageOut.c_str());
                ::mkdir(imageOut.c_str(), 0700);
            };
            VerificationReport report;
            LogCapture log;
            const int rc = verifyPackage(r, &report);
            // The direct engine had the image staged before it turned into a
            // directory; the others meet the directory as they open it.
            if (engine == EngineKind::DIRECT) {
                EXPECT_EQ(RC_WRITE_FAILED, rc);
                EXPECT_EQ(DecidedBy::PAYLOAD_WRITE, report.decidedBy);
                EXPECT_EQ(std::vector<std::string>{fmt("tessel, DirectEngine::verify, rename onto the output failed, "
                                                       "path : %s\n",
                                                       imageOut.c_str())},
                          log.lines());
            } else {
                EXPECT_EQ(RC_OPEN_FAILED, rc);
            }
            if (certBefore) {
                EXPECT_EQ(Bytes({'o', 'l', 'd', ' ', 'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't', 'e'}),
                          readFile(certOut));
            } else {
                EXPECT_FALSE(exists(certOut));
            }
            const std::vector<std::string> left = certBefore
                                                      ? std::vector<std::string>{"cert.out", "image", "image.out", "pkg"}
                                                      : std::vector<std::string>{"image", "image.out", "pkg"};
            EXPECT_EQ(left, dir.entries());
        }
    }
    ::rmdir(imageOut.c_str());
}

// Another user flips a link of its own between a decoy file and root's CA
// file, again and again, while root verifies the attacker's package with
// the certificate output at that link (in a directory of the other user's,
// where the kernel follows the link).  The output is refused whenever it
// leads to the CA file, however the flip falls between the check and the
// write: the CA file stays as it was and no call accepts the package.
TEST_F(Attack, ALinkFlippedOntoTheCaFileNeverGetsItWritten) {
    OtherUser other;
    if (!other.available()) GTEST_SKIP() << "needs root and useradd for a second user";
    const Target attacker = target(Layout::Cert, fixture("self-signed.pem"), fixture("rogue.key"), SIGN_TYPE_DEV);
    const std::string ca = dir.file("ca.pem");
    writeFile(ca, readFile(fixture("ca.pem")));
    ::chmod(dir.path().c_str(), 0755);
    SharedDirectory shared;
    const std::string own = shared.path + "/own", link = own + "/cert.out", decoy = own + "/decoy";
    UserAtWork flipper(
        other,
        [&] {
            if (::mkdir(own.c_str(), 0755) != 0) return false;
            writeFile(decoy, std::string("decoy"));
            return ::symlink(decoy.c_str(), link.c_str()) == 0;
        },
        [&] {
            const std::string next = own + "/next";
            for (const std::string* to : {&ca, &decoy}) {
                ::unlink(next.c_str());
                if (::symlink(to->c_str(), next.c_str()) == 0) ::rename(next.c_str(), link.c_str());
            }
            return 0;
        },
        [] { return 0; });
    if (!flipper.available()) GTEST_SKIP() << "the other user cannot be taken on here";
    const int tries = quickMode() ? 40 : 200;
    int accepted = 0;
    const std::string imageOut = dir.file("image.out");
    for (int i = 0; i < tries; ++i) {
        for (Engine engine : VERIFIERS) {
            for (bool request : {false, true}) {
                if (engine == Engine::Direct && !request) continue;
                VerificationRequest r;
                r.package = pkg;
                r.layout = PackageLayout::CERTIFICATE;
                r.trust = ca;
                r.imageOut = imageOut;
                r.certOut = link;
                r.engine = kindOf(engine);
                const int rc = request ? verifyPackage(r, nullptr)
                                       : verifyWith(engine, Layout::Cert, pkg, ca, imageOut, link);
                if (rc == RC_OK) ++accepted;
            }
        }
        if (readFile(ca) != readFile(fixture("ca.pem"))) break;
    }
    flipper.stop();
    EXPECT_EQ(readFile(fixture("ca.pem")), readFile(ca)) << "the CA file was written over";
    EXPECT_EQ(0, accepted);
    EXPECT_EQ(attacker.container, readFile(pkg));
}

// ------------------------------------------------- a call cut short

namespace {

// One request in a child that dies on the way: killed (SIGKILL) after
// `delayMicros`, or by SIGXFSZ at a file-size limit of `limit` bytes.
// TMPDIR points at `tmpdir`.  The child's exit status, or -1.
int requestKilled(const std::function<int()>& call, const std::string& tmpdir, long delayMicros, rlim_t limit) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        if (limit > 0) {
            struct rlimit lim {limit, limit};
            ::signal(SIGXFSZ, SIG_DFL);
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        ::_exit(call() == RC_OK ? 0 : 1);
    }
    if (delayMicros > 0) {
        ::usleep(static_cast<useconds_t>(delayMicros));
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

}  // namespace

// SIGKILL at points spread over a large signing and verification, and
// SIGXFSZ at file-size limits spread over the package's size, in every
// engine of the requests: the output directory and TMPDIR hold afterwards
// what they held before (the inputs, and an old output as it was).
TEST_F(Attack, AKilledOrSizeLimitedCallLeavesNothing) {
    const size_t imageSize = quickMode() ? (4u << 20) : (16u << 20);
    writeFile(dir.file("image"), randomBytes(imageSize, 31));
    ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), pkg, fixture("dev.key"),
                              fixture("dev.pem"), SIGN_TYPE_DEV));
    const std::string tmpdir = dir.file("tmp"), out = dir.file("out");
    ASSERT_EQ(0, ::mkdir(tmpdir.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    writeFile(out + "/old.pkg", std::string("old package"));
    // How long a whole call takes here, to spread the kills over it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RC_OK, signPackage(signingRequest(EngineKind::MEMORY, Layout::Cert, dir.file("image"), out + "/x.pkg",
                                                fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV),
                                 nullptr));
    const long whole = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    ::unlink((out + "/x.pkg").c_str());
    struct Call {
        const char* name;
        std::function<int()> run;
    };
    std::vector<Call> calls;
    for (EngineKind engine : {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT}) {
        calls.push_back({"signPackage", [&, engine] {
                             SigningRequest r = signingRequest(engine, Layout::Cert, dir.file("image"),
                                                               out + "/old.pkg", fixture("dev.key"),
                                                               fixture("dev.pem"), SIGN_TYPE_DEV);
                             r.verifyAfterSigning = true;
                             return signPackage(r, nullptr);
                         }});
        calls.push_back({"verifyPackage", [&, engine] {
                             VerificationRequest r;
                             r.package = pkg;
                             r.layout = PackageLayout::CERTIFICATE;
                             r.trust = fixture("ca.pem");
                             r.imageOut = out + "/image.bin";
                             r.certOut = out + "/cert.pem";
                             r.engine = engine;
                             return verifyPackage(r, nullptr);
                         }});
    }
    std::mt19937 random(32);
    const std::vector<std::string> before = entriesOf(out);
    writeFile(dir.file("old.kept"), std::string("old package"));
    // What a signing that finished leaves at old.pkg (the signature is
    // deterministic): the in-memory engine's package of the same inputs.
    ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), out + "/x.pkg", fixture("dev.key"),
                              fixture("dev.pem"), SIGN_TYPE_DEV));
    const Bytes genuine = readFile(out + "/x.pkg");
    ::unlink((out + "/x.pkg").c_str());
    for (size_t i = 0; i < calls.size(); ++i) {
        const char* engine = i < 2 ? "in memory" : i < 4 ? "streaming" : "direct";
        for (int point = 0; point < 6; ++point) {
            const bool sized = point % 2 == 1;
            const long delay = sized ? 0 : static_cast<long>(random() % static_cast<unsigned long>(2 * whole + 1));
            const rlim_t limit = sized ? 4096 + random() % (imageSize + 8192) : 0;
            SCOPED_TRACE(std::string(calls[i].name) + ", " + engine +
                         (sized ? ", file-size limit " + std::to_string(limit) : ", killed after " + std::to_string(delay) + " us"));
            const int status = requestKilled(calls[i].run, tmpdir, delay, limit);
            const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            // Killed after it published, the call's outputs are whole: the
            // signed package at old.pkg, or the payloads beside it.
            std::vector<std::string> left = entriesOf(out);
            // The one instant that leaves a name: between the two steps that
            // put a whole, verified package in place of an old file (linked
            // under its private name, then renamed onto the output).
            const std::vector<std::string> all = left;
            for (const std::string& name : all) {
                if (name.rfind(".old.pkg.tessel-", 0) != 0) continue;
                EXPECT_EQ(genuine, readFile(out + "/" + name)) << name;
                std::printf("killed between the link and the rename: %s\n", name.c_str());
                left.erase(std::find(left.begin(), left.end(), name));
            }
            const bool signedThere = readFile(out + "/old.pkg") == genuine;
            const bool verifiedThere = exists(out + "/image.bin");
            if (finished) {
                EXPECT_TRUE(signedThere || verifiedThere);
            } else {
                EXPECT_TRUE(signedThere || verifiedThere || left == before) << left.size() << " entries";
                EXPECT_TRUE(signedThere || readFile(out + "/old.pkg") == readFile(dir.file("old.kept")));
            }
            if (verifiedThere) {
                EXPECT_EQ(readFile(dir.file("image")), readFile(out + "/image.bin"));
                EXPECT_EQ(readFile(fixture("dev.pem")), readFile(out + "/cert.pem"));
            }
            EXPECT_EQ(std::vector<std::string>{}, entriesOf(tmpdir));
            EXPECT_EQ((std::vector<std::string>{"image", "old.kept", "out", "pkg", "tmp"}), dir.entries());
            for (const std::string& name : all) ::unlink((out + "/" + name).c_str());
            writeFile(out + "/old.pkg", std::string("old package"));
        }
    }
}

// Without /proc (an empty tmpfs over it, in a mount namespace of the
// child's own), a new output still gets what the caller's umask leaves of
// 0666, in every engine of the requests: the kernel applies it.
TEST_F(Attack, WithoutProcANewOutputStillHasTheUmasksBits) {
    writeFile(dir.file("image"), randomBytes(300000, 34));
    ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), dir.file("genuine.pkg"),
                              fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV));
    for (const OutputCall& call : OUTPUT_CALLS) {
        for (mode_t mask : {077u, 027u}) {
            SCOPED_TRACE(std::string(call.name) + ", umask " + std::to_string(mask));
            const std::string outDir = dir.file("out");
            ::mkdir(outDir.c_str(), 0700);
            Report r = runInChild([&] {
                const std::string why = enterMountNamespace();
                if (!why.empty()) return skipReport(why);
                if (::mount("tessel-no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
                    return skipReport(std::string("tmpfs over /proc: ") + std::strerror(errno));
                ::umask(mask);
                Report out{std::to_string(callWithOutputs(call, dir, outDir))};
                for (const std::string& path : outputsOf(call, outDir)) {
                    struct stat st;
                    out.push_back(::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) : "none");
                }
                return out;
            });
            if (skipped(r)) GTEST_SKIP() << r[1];
            Report want{std::to_string(RC_OK)};
            for (size_t i = 0; i < outputsOf(call, outDir).size(); ++i) want.push_back(std::to_string(0666 & ~mask));
            EXPECT_EQ(want, r);
            for (const std::string& left : entriesOf(outDir)) ::unlink((outDir + "/" + left).c_str());
        }
    }
}

// ------------------------------------------------- file systems without O_TMPFILE

namespace {

// In a child, by a seccomp filter: O_TMPFILE refused as a file system
// without it refuses it (EOPNOTSUPP), or else a link made from a descriptor
// (AT_EMPTY_PATH) refused as a caller without CAP_DAC_READ_SEARCH meets it
// (ENOENT).  Empty on success, else why not.
std::string refuseUnnamedFiles(bool linksOnly) {
#if defined(__x86_64__) || defined(__aarch64__)
    const uint32_t unnamed = static_cast<uint32_t>(O_TMPFILE & ~O_DIRECTORY);
    const uint32_t call = linksOnly ? __NR_linkat : __NR_openat;
    const uint32_t argument = linksOnly ? 4 : 2;
    const uint32_t flag = linksOnly ? AT_EMPTY_PATH : unnamed;
    const uint32_t refusal = linksOnly ? ENOENT : EOPNOTSUPP;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3),
        // The low word of the flags (the machines above are little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * argument)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | refusal),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + std::strerror(errno);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return std::string("seccomp: ") + std::strerror(errno);
    if (linksOnly) return std::string();
    const int probe = ::open(".", O_TMPFILE | O_RDWR, 0600);
    if (probe >= 0 || errno != EOPNOTSUPP) return "the filter does not hold";
    return std::string();
#else
    (void)linksOnly;
    return "a seccomp filter written for little-endian x86-64 and AArch64";
#endif
}

}  // namespace

// Where the file system has no O_TMPFILE, every request engine writes its
// outputs under private names beside them; where an unnamed file cannot be
// linked (no /proc and no CAP_DAC_READ_SEARCH), its bytes are copied into
// such a file as it is published.  Either way a call that succeeds leaves
// its outputs, whole, with the umask's bits for a new file and the owner's
// bits of a replaced one; a refused call leaves the old outputs as they
// were; and neither leaves a private name behind.
TEST_F(Attack, WithoutUnnamedFilesTheOutputsAreStagedUnderPrivateNamesAndRemoved) {
    for (bool linksOnly : {false, true}) {
        SCOPED_TRACE(linksOnly ? "unnamed files that cannot be linked" : "no unnamed files");
        writeFile(dir.file("image"), randomBytes(700000, 35));
        ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), dir.file("genuine.pkg"),
                                  fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV));
        const Bytes genuine = readFile(dir.file("genuine.pkg"));
        Bytes damaged = genuine;
        damaged[damaged.size() - 1] ^= 1;
        fixCrc(damaged);
        const std::string outDir = dir.file("out");
        ::mkdir(outDir.c_str(), 0700);
        Report r = runInChild([&] {
            if (linksOnly) {
                const std::string why = enterMountNamespace();
                if (!why.empty()) return skipReport(why);
                if (::mount("tessel-no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
                    return skipReport(std::string("tmpfs over /proc: ") + std::strerror(errno));
            }
            const std::string why = refuseUnnamedFiles(linksOnly);
            if (!why.empty()) return skipReport(why);
            Report out;
            ::umask(027);
            for (const OutputCall& call : OUTPUT_CALLS) {
                for (int round = 0; round < 3; ++round) {
                    // Round 0: new outputs; 1: they replace files of 0604; 2: a
                    // refused call (a damaged package, a key file that holds a
                    // certificate) with old outputs there.
                    const std::vector<std::string> outs = outputsOf(call, outDir);
                    for (const std::string& path : outs) {
                        ::unlink(path.c_str());
                        if (round == 0) continue;
                        writeFile(path, std::string("old"));
                        ::chmod(path.c_str(), 0604);
                    }
                    if (round == 2 && !call.signing) writeFile(dir.file("genuine.pkg"), damaged);
                    int rc;
                    if (round == 2 && call.signing) {
                        SigningRequest s = signingRequest(call.engine, Layout::Cert, dir.file("image"), outs[0],
                                                          fixture("dev.pem"), fixture("dev.pem"), SIGN_TYPE_DEV);
                        rc = signPackage(s, nullptr);
                    } else {
                        rc = callWithOutputs(call, dir, outDir);
                    }
                    writeFile(dir.file("genuine.pkg"), genuine);
                    std::string line = std::string(call.name) + " round " + std::to_string(round) + ": " + std::to_string(rc);
                    for (const std::string& path : outs) {
                        struct stat st;
                        line += ::lstat(path.c_str(), &st) == 0 ? " " + std::to_string(st.st_mode & 07777) : " none";
                        const Bytes held = readFile(path);
                        line += held == Bytes({'o', 'l', 'd'}) ? " old" : held.empty() ? " empty" : " new";
                    }
                    for (const std::string& left : entriesOf(outDir))
                        if (left.find(".tessel-") != std::string::npos) line += " left " + left;
                    out.push_back(line);
                }
            }
            return out;
        });
        if (skipped(r)) GTEST_SKIP() << r[1];
        Report want;
        for (const OutputCall& call : OUTPUT_CALLS) {
            const size_t n = outputsOf(call, outDir).size();
            auto line = [&](int round, int rc, const std::string& each) {
                std::string l = std::string(call.name) + " round " + std::to_string(round) + ": " + std::to_string(rc);
                for (size_t i = 0; i < n; ++i) l += each;
                return l;
            };
            want.push_back(line(0, RC_OK, " 416 new"));  // 0640
            want.push_back(line(1, RC_OK, " 388 new"));  // 0604
            want.push_back(line(2, call.signing ? RC_SIGN_FAILED : RC_SIGNATURE_INVALID, " 388 old"));
        }
        EXPECT_EQ(want, r);
    }
}

// ------------------------------------------------- signals between two publications

namespace {

// What a signal handler saw of the two outputs while a call ran: each
// output's inode against the one it had before the call.
struct PairWatch {
    char cert[512], image[512];
    volatile ino_t oldCert, oldImage;
    volatile sig_atomic_t inCall, seen, halfNew;
};
PairWatch* pairWatch = nullptr;

void notePair(int) {
    PairWatch* w = pairWatch;
    if (w == nullptr || !w->inCall) return;
    struct stat c, i;
    const bool certNew = ::lstat(w->cert, &c) == 0 && c.st_ino != w->oldCert;
    const bool imageNew = ::lstat(w->image, &i) == 0 && i.st_ino != w->oldImage;
    w->seen = w->seen + 1;
    if (certNew != imageNew) w->halfNew = w->halfNew + 1;
}

}  // namespace

// SIGINT again and again, with a handler, while a certificate-layout package
// is verified over old outputs: the handler never finds the certificate
// output new beside an old image, or the other way round, in any engine of
// the requests.
TEST_F(Attack, ASignalBetweenTwoPublicationsNeverSeesHalfAPair) {
    writeFile(dir.file("image"), randomBytes(64 << 10, 36));
    ASSERT_EQ(RC_OK, signWith(Engine::Memory, Layout::Cert, dir.file("image"), pkg, fixture("dev.key"),
                              fixture("dev.pem"), SIGN_TYPE_DEV));
    const std::string certOut = dir.file("cert.out"), imageOut = dir.file("image.out");
    Report r = runInChild([&] {
        static PairWatch watch{};
        std::snprintf(watch.cert, sizeof watch.cert, "%s", certOut.c_str());
        std::snprintf(watch.image, sizeof watch.image, "%s", imageOut.c_str());
        pairWatch = &watch;
        struct sigaction action {};
        action.sa_handler = notePair;
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        const pthread_t caller = ::pthread_self();
        std::atomic<bool> done{false};
        std::thread interrupter([&] {
            while (!done) {
                ::pthread_kill(caller, SIGINT);
                ::usleep(20);
            }
        });
        Report out;
        int accepted = 0;
        for (EngineKind engine : {EngineKind::MEMORY, EngineKind::STREAM, EngineKind::DIRECT}) {
            for (int i = 0; i < (quickMode() ? 40 : 150); ++i) {
                writeFile(certOut, std::string("old certificate"));
                writeFile(imageOut, std::string("old image"));
                struct stat c, im;
                ::lstat(certOut.c_str(), &c);
                ::lstat(imageOut.c_str(), &im);
                watch.oldCert = c.st_ino;
                watch.oldImage = im.st_ino;
                VerificationRequest request;
                request.package = pkg;
                request.layout = PackageLayout::CERTIFICATE;
                request.trust = fixture("ca.pem");
                request.imageOut = imageOut;
                request.certOut = certOut;
                request.engine = engine;
                watch.inCall = 1;
                const int rc = verifyPackage(request, nullptr);
                watch.inCall = 0;
                if (rc == RC_OK) ++accepted;
            }
        }
        done = true;
        interrupter.join();
        out.push_back(std::to_string(accepted));
        out.push_back(std::to_string(static_cast<int>(watch.halfNew)));
        out.push_back(watch.seen > 0 ? "seen" : "never seen");
        return out;
    });
    const int calls = 3 * (quickMode() ? 40 : 150);
    EXPECT_EQ((Report{std::to_string(calls), "0", "seen"}), r);
}
