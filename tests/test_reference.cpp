// Containers are the same bytes on every target: the signers of both engines,
// built for whatever this binary runs on (the device, a big-endian host under
// emulation, the build host), must reproduce the reference containers that the
// host's openssl and gzip made from the committed keys (fixtures/make-reference),
// and the readers must accept them.  A byte-order fault in a length word, the
// header or the CRC cannot hide behind a round trip through the same code.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/engines.h"
#include "support/files.h"
#include "support/openssl_oracle.h"
#include "support/log_capture.h"
#include "tessel.h"

using namespace testing_support;

namespace {


struct Reference {
    const char* file;
    Layout layout;
    const char* key;
    const char* cert;  // certificate layout only
    const char* trust; // public key (plain) or CA certificate (certificate layout)
    SignType type;
};

// As fixtures/make-reference makes them.
const Reference kReferences[] = {
    {"reference-plain.pkg", Layout::Plain, "rsa2048.key", nullptr, "rsa2048.pub", SIGN_TYPE_2},
    {"reference-cert.pkg", Layout::Cert, "dev.key", "dev.pem", "ca.pem", SIGN_TYPE_DEV},
};

struct Signer {
    const char* name;
    std::function<int(const Reference&, const std::string& image, const std::string& out)> sign;
};

const Signer kSigners[] = {
    {"in-memory engine",
     [](const Reference& r, const std::string& image, const std::string& out) {
         DigitalSign e;
         return r.layout == Layout::Plain ? e.sign(image, out, fixture(r.key), r.type)
                                          : e.sign(image, out, fixture(r.key), fixture(r.cert), r.type);
     }},
    {"streaming engine",
     [](const Reference& r, const std::string& image, const std::string& out) {
         DigitalSign e;
         return r.layout == Layout::Plain ? e.signFromBuffer(image, out, fixture(r.key), r.type)
                                          : e.signFromBuffer(image, out, fixture(r.key), fixture(r.cert), r.type);
     }},
};

struct Verifier {
    const char* name;
    std::function<int(const Reference&, const std::string& pkg, const std::string& imageOut,
                      const std::string& certOut)>
        verify;
};

const Verifier kVerifiers[] = {
    {"in-memory engine",
     [](const Reference& r, const std::string& pkg, const std::string& imageOut, const std::string& certOut) {
         DigitalSign e;
         return r.layout == Layout::Plain ? e.verify(pkg, fixture(r.trust), imageOut)
                                          : e.verify(pkg, fixture(r.trust), imageOut, certOut);
     }},
    {"streaming engine",
     [](const Reference& r, const std::string& pkg, const std::string& imageOut, const std::string& certOut) {
         DigitalSign e;
         return r.layout == Layout::Plain ? e.verifyFromBuffer(pkg, fixture(r.trust), imageOut)
                                          : e.verifyFromBuffer(pkg, fixture(r.trust), imageOut, certOut);
     }},
};

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
void appendLe32(Bytes& to, uint32_t v) {
    to.resize(to.size() + 4);
    putLe32(to, to.size() - 4, v);
}

// The container of `image` (and of `cert` in the certificate layout) built
// without tessel: the words byte by byte, the signature by the host's openssl
// command, the checksum by zlib.
Bytes independentContainer(const ScratchDir& dir, const Reference& r, const Bytes& image, const Bytes& cert) {
    Bytes covered;
    appendLe32(covered, PACKAGE_VERSION);
    appendLe32(covered, r.type);
    if (r.layout == Layout::Cert) {
        appendLe32(covered, static_cast<uint32_t>(cert.size()));
        append(covered, cert);
    }
    appendLe32(covered, static_cast<uint32_t>(image.size()));
    append(covered, image);
    Bytes sig = toolSignSha1(dir, fixture(r.key), covered);
    EXPECT_FALSE(sig.empty()) << "the host's openssl could not sign";

    Bytes c = {'R', 'U', 'N', 'E', 0, 0, 0, 0};
    append(c, covered);
    appendLe32(c, static_cast<uint32_t>(sig.size()));
    append(c, sig);
    putLe32(c, 4, static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), c.data() + 8, static_cast<uInt>(c.size() - 8))));
    return c;
}

Bytes independentContainer(const ScratchDir& dir, const Reference& r, const Bytes& image) {
    return independentContainer(dir, r, image, r.layout == Layout::Cert ? readFile(fixture(r.cert)) : Bytes{});
}

TEST(Reference, BothEnginesSignTheHostsReferenceContainersByteForByte) {
    ScratchDir dir;
    const std::string image = fixture("reference-image.bin");
    for (const Reference& r : kReferences) {
        const Bytes expected = readFile(fixture(r.file));
        // The fixture itself agrees with an independent construction on this target.
        EXPECT_EQ(expected, independentContainer(dir, r, readFile(image))) << r.file;
        for (const Signer& s : kSigners) {
            SCOPED_TRACE(std::string(r.file) + ", " + s.name);
            const std::string out = dir.file("signed.pkg");
            LogCapture log;
            ASSERT_EQ(RC_OK, s.sign(r, image, out));
            EXPECT_EQ(expected, readFile(out));
        }
    }
}

TEST(Reference, BothEnginesVerifyTheHostsReferenceContainers) {
    ScratchDir dir;
    const Bytes image = readFile(fixture("reference-image.bin"));
    for (const Reference& r : kReferences) {
        EXPECT_EQ(r.type, getSignType(fixture(r.file))) << r.file;
        for (const Verifier& v : kVerifiers) {
            SCOPED_TRACE(std::string(r.file) + ", " + v.name);
            const std::string imageOut = dir.file("image.out"), certOut = dir.file("cert.out");
            LogCapture log;
            ASSERT_EQ(RC_OK, v.verify(r, fixture(r.file), imageOut, certOut));
            EXPECT_EQ(image, readFile(imageOut));
            if (r.layout == Layout::Cert) {
                EXPECT_EQ(readFile(fixture(r.cert)), readFile(certOut));
            }
        }
    }
}

// An image of several streaming chunks with a ragged end: both engines against
// the independent construction, so that the chunked digest and CRC of the
// streaming engine are held to the same bytes on this target.
TEST(Reference, AnImageOfSeveralChunksGivesTheIndependentlyBuiltContainer) {
    ScratchDir dir;
    const Bytes image = randomBytes(3 * STREAM_CHUNK_SIZE + 77, 4);
    writeFile(dir.file("image"), image);
    for (const Reference& r : kReferences) {
        const Bytes expected = independentContainer(dir, r, image);
        for (const Signer& s : kSigners) {
            SCOPED_TRACE(std::string(name(r.layout)) + ", " + s.name);
            LogCapture log;
            ASSERT_EQ(RC_OK, s.sign(r, dir.file("image"), dir.file("signed.pkg")));
            EXPECT_TRUE(expected == readFile(dir.file("signed.pkg"))) << "the container differs";
        }
    }
}

// Bytes this process has read through read(2) so far (rchar of /proc/self/io),
// or -1 where the kernel does not say.
long long bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Both engines take the checksum and the digest in the same pass as a copy or
// a cache-sized block (64 KiB in memory, the 128 KiB chunk when streaming),
// reading the length words as they pass.  Words and range ends placed across
// and on those boundaries: every signer writes the independent container,
// every verifier accepts it, and a change to the first or the last covered
// byte (checksum mended) fails at the signature step with its lines.  The
// streaming engine reads its temporary file once, by the copies out: what it
// reads is its inputs, that copy and the key, never a second pass.
TEST(Reference, LengthWordsAndRangeEndsOnPieceBoundariesChangeNothing) {
    constexpr uint32_t BLOCK = 65536, CHUNK = STREAM_CHUNK_SIZE;
    constexpr size_t KEY_ROOM = 16384;  // a key or CA file, and what OpenSSL reads with it
    struct Row {
        const char* name;
        Layout layout;
        uint32_t certLen, imageLen;
    } rows[] = {
        {"package_size across a 64 KiB block", Layout::Cert, BLOCK - 22, 2 * BLOCK},
        {"package_size across the chunk", Layout::Cert, CHUNK - 22, 1000},
        {"package_size ending on the chunk", Layout::Cert, CHUNK - 24, 3},
        {"package_size starting on the chunk", Layout::Cert, CHUNK - 20, 7},
        {"sign_len across the second chunk", Layout::Cert, 1500, 2 * CHUNK - 24 - 1500 - 2},
        {"the covered range ending on the chunk", Layout::Plain, 0, CHUNK - 20},
        {"the covered range ending one byte before a block", Layout::Plain, 0, 3 * BLOCK - 21},
    };
    // Type 1 in the certificate layout verifies with the CA's key, so the
    // certificate segment may hold any bytes of any length.
    const Reference plain{nullptr, Layout::Plain, "rsa2048.key", nullptr, "rsa2048.pub", SIGN_TYPE_1};
    const Reference cert{nullptr, Layout::Cert, "ca.key", nullptr, "ca.pem", SIGN_TYPE_1};
    ScratchDir dir;
    const std::string imagePath = dir.file("image"), certPath = dir.file("cert"), pkg = dir.file("signed.pkg"),
                      imageOut = dir.file("image.out"), certOut = dir.file("cert.out");
    for (const Row& row : rows) {
        const bool withCert = row.layout == Layout::Cert;
        const Reference& r = withCert ? cert : plain;
        const Bytes image = randomBytes(row.imageLen, row.imageLen), certBytes = randomBytes(row.certLen, 9);
        writeFile(imagePath, image);
        writeFile(certPath, certBytes);
        const Bytes expected = independentContainer(dir, r, image, certBytes);
        const size_t signLenAt = 16 + (withCert ? 4 + row.certLen : 0) + 4 + row.imageLen;
        Bytes firstChanged = expected, lastChanged = expected;
        firstChanged[8] ^= 0x01;  // version 1 becomes 0, which is accepted
        lastChanged[signLenAt - 1] ^= 0x80;
        fixCrc(firstChanged);
        fixCrc(lastChanged);
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (streaming ? ", streaming engine" : ", in-memory engine"));
            DigitalSign e;
            LogCapture log;
            const long long before = bytesRead();
            int rc = streaming ? (withCert ? e.signFromBuffer(imagePath, pkg, fixture(r.key), certPath, r.type)
                                           : e.signFromBuffer(imagePath, pkg, fixture(r.key), r.type))
                               : (withCert ? e.sign(imagePath, pkg, fixture(r.key), certPath, r.type)
                                           : e.sign(imagePath, pkg, fixture(r.key), r.type));
            const long long signRead = bytesRead() - before;
            ASSERT_EQ(RC_OK, rc);
            EXPECT_TRUE(expected == readFile(pkg)) << "the container differs";
            // The inputs, the key, and the temporary file copied out once.
            const long long inputs = static_cast<long long>(image.size() + certBytes.size() + KEY_ROOM);
            if (streaming && before >= 0) {
                EXPECT_LE(signRead, inputs + static_cast<long long>(expected.size()));
            }

            const std::string who = streaming ? "Buffer" : "DigitalSign";
            const std::string primitive = withCert ? "verifyImgFromCert" : "verifyImg";
            const std::string method = streaming ? "verifyFromBuffer" : "verify";
            const std::vector<std::string> rejected = {
                "tessel, " + who + "::" + primitive + ", error EVP_VerifyFinal\n",
                "tessel, DigitalSign::" + method + ", Image verify failed, not formal image.\n"};
            const struct {
                const char* name;
                const Bytes& package;
                int rc;
            } packages[] = {{"as signed", expected, RC_OK},
                            {"first covered byte changed", firstChanged, RC_SIGNATURE_INVALID},
                            {"last covered byte changed", lastChanged, RC_SIGNATURE_INVALID}};
            for (const auto& p : packages) {
                SCOPED_TRACE(p.name);
                writeFile(pkg, p.package);
                log.clear();
                const long long start = bytesRead();
                int got = streaming ? (withCert ? e.verifyFromBuffer(pkg, fixture(r.trust), imageOut, certOut)
                                                : e.verifyFromBuffer(pkg, fixture(r.trust), imageOut))
                                    : (withCert ? e.verify(pkg, fixture(r.trust), imageOut, certOut)
                                                : e.verify(pkg, fixture(r.trust), imageOut));
                const long long verifyRead = bytesRead() - start;
                EXPECT_EQ(p.rc, got);
                // The package copied in, the payloads copied out, the key.
                if (streaming && start >= 0) {
                    EXPECT_LE(verifyRead, static_cast<long long>(2 * expected.size() + KEY_ROOM));
                }
                std::vector<std::string> lines = p.rc == RC_OK ? std::vector<std::string>{} : rejected;
                if (streaming) lines.insert(lines.begin(), "tessel, Buffer::isAvailable, tmpFile_: 1, buf_: 1\n");
                EXPECT_EQ(lines, log.lines());
                if (p.rc == RC_OK) {
                    EXPECT_TRUE(image == readFile(imageOut)) << "the extracted image differs";
                    if (withCert) {
                        EXPECT_TRUE(certBytes == readFile(certOut)) << "the extracted certificate differs";
                    }
                }
            }
        }
    }
}

}  // namespace
