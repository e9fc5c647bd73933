// Containers are the same bytes on every target: the signers of both engines,
// built for whatever this binary runs on (the device, a big-endian host under
// emulation, the build host), must reproduce the reference containers that the
// host's openssl and gzip made from the committed keys (fixtures/make-reference),
// and the readers must accept them.  A byte-order fault in a length word, the
// header or the CRC cannot hide behind a round trip through the same code.
#include <gtest/gtest.h>
#include <zlib.h>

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

// The container of `image` built without tessel: the words byte by byte, the
// signature by the host's openssl command, the checksum by zlib.
Bytes independentContainer(const ScratchDir& dir, const Reference& r, const Bytes& image) {
    Bytes covered;
    appendLe32(covered, PACKAGE_VERSION);
    appendLe32(covered, r.type);
    if (r.layout == Layout::Cert) {
        Bytes cert = readFile(fixture(r.cert));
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

}  // namespace
