// Trust, in both engines: the certificate that passes the chain check is the
// one whose key verifies, and no output file is read back to find it; only
// RSA keys verify; inputs that are not regular files are refused at once,
// never waited on or drained; signing never embeds a private key.  The
// signatures an attacker would make are made here with OpenSSL, not with the
// library.
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/files.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/streaming.h"
#include "support/openssl_oracle.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

enum class Engine { Memory, Stream };
const Engine ENGINES[] = {Engine::Memory, Engine::Stream};
const char* name(Engine e) { return e == Engine::Memory ? "in-memory" : "streaming"; }

int verifyCert(Engine e, const std::string& pkg, const std::string& ca, const std::string& imageOut,
               const std::string& certOut) {
    DigitalSign engine;
    return e == Engine::Memory ? engine.verify(pkg, ca, imageOut, certOut)
                               : engine.verifyFromBuffer(pkg, ca, imageOut, certOut);
}

int verifyPlain(Engine e, const std::string& pkg, const std::string& pub, const std::string& imageOut) {
    DigitalSign engine;
    return e == Engine::Memory ? engine.verify(pkg, pub, imageOut) : engine.verifyFromBuffer(pkg, pub, imageOut);
}

int signCert(Engine e, const std::string& image, const std::string& out, const std::string& key,
             const std::string& cert, SignType type) {
    DigitalSign engine;
    return e == Engine::Memory ? engine.sign(image, out, key, cert, type)
                               : engine.signFromBuffer(image, out, key, cert, type);
}

int signCert(Engine e, const std::string& image, const std::string& out, const Signer& signer,
             const std::string& cert, SignType type) {
    DigitalSign engine;
    return e == Engine::Memory ? engine.sign(image, out, signer, cert, type)
                               : engine.signFromBuffer(image, out, signer, cert, type);
}

int signPlain(Engine e, const std::string& image, const std::string& out, const std::string& key, SignType type) {
    DigitalSign engine;
    return e == Engine::Memory ? engine.sign(image, out, key, type) : engine.signFromBuffer(image, out, key, type);
}

// A call's lines as the engine logs them: the streaming engine's start with
// the line of its scratch store.
Lines withStart(Engine e, Lines lines) {
    if (e == Engine::Stream) lines.insert(lines.begin(), AVAILABLE);
    return lines;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// ------------------------------------------------ the certificate that signs

// Separate outputs, and another thread that replaces the certificate output
// with the attacker's certificate the moment the image output appears, which
// is after the chain check has passed on the genuine one.  An engine that
// took the key back from the certificate output would verify the attacker's
// signature whenever the swap lands in time; this one must refuse every
// round.  The count of swaps that landed while the call still ran shows that
// the attack was really mounted.
TEST(Trust, ACertificateSwappedInWhileTheImageIsWrittenIsNeverUsed) {
    const size_t imageSize = quickMode() ? (1u << 20) : (6u << 20);
    const int rounds = quickMode() ? 8 : 20;
    ScratchDir dir;
    const std::string pkg = dir.file("pkg"), imageOut = dir.file("image.out"), certOut = dir.file("cert.out"),
                      planted = dir.file("planted");
    const Bytes attackerCert = readFile(fixture("self-signed.pem"));
    Bytes image;
    const Bytes forged = forgedDeveloperContainer(imageSize, 3, image);
    ASSERT_FALSE(forged.empty());
    writeFile(pkg, forged);
    for (Engine e : ENGINES) {
        SCOPED_TRACE(name(e));
        int landed = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ::unlink(imageOut.c_str());
            ::unlink(certOut.c_str());
            writeFile(planted, attackerCert);
            std::atomic<bool> stop{false}, swapped{false};
            std::thread swapper([&] {
                struct stat st;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (::stat(imageOut.c_str(), &st) == 0) {
                        swapped = ::rename(planted.c_str(), certOut.c_str()) == 0;
                        return;
                    }
                }
            });
            const int rc = verifyCert(e, pkg, fixture("ca.pem"), imageOut, certOut);
            const bool inTime = swapped.load();
            stop = true;
            swapper.join();
            EXPECT_EQ(RC_SIGNATURE_INVALID, rc);
            if (inTime) ++landed;
        }
        EXPECT_GE(landed, 1) << "no swap landed while a call ran: the race was not run";
    }
}

// ------------------------------------------------------------- RSA only

// The certificate primitives, given a certificate issued by the CA and a
// signature that OpenSSL finds valid under its key: only an RSA key counts.
TEST(Trust, TheCertificatePrimitivesAcceptOnlyAnRsaKey) {
    struct Row {
        const char* name;
        std::string cert, key;
        bool valid;
    };
    const Row rows[] = {
        {"RSA (control)", "dev.pem", "dev.key", true},
        {"EC, ECDSA over SHA-1", "dev-ec.pem", "ec.key", false},
        {"DSA, DSA over SHA-1", "dev-dsa.pem", "dsa.key", false},
    };
    ScratchDir dir;
    const Bytes data = randomBytes(3000, 11);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string cert = fixture(row.cert);
        Bytes sig = opensslSignSha1(fixture(row.key), data);
        ASSERT_FALSE(sig.empty());
        ASSERT_TRUE(opensslVerifySha1(cert, data, sig)) << "the signature itself must be sound";
        ASSERT_TRUE(opensslChains(cert, fixture("ca.pem")));
        const Lines refused = {"tessel, DigitalSign::verifyImgFromCert, error X509_get_pubkey\n"};

        Bytes copy = data;
        LogCapture log;
        DigitalSign engine;
        EXPECT_EQ(row.valid ? 1 : 0,
                  engine.verifyImgFromCert(reinterpret_cast<char*>(copy.data()), static_cast<int>(copy.size()),
                                           reinterpret_cast<char*>(sig.data()), static_cast<int>(sig.size()),
                                           cert.c_str()));
        EXPECT_EQ(row.valid ? Lines{} : refused, log.lines());

        Buffer buffer(dir.file("scratch"), STREAM_CHUNK_SIZE);
        ASSERT_TRUE(buffer.isAvailable());
        ASSERT_EQ(RC_OK, buffer.wirteStreamToBuf(data.data(), 100, static_cast<uint32_t>(data.size())));
        log.clear();
        EXPECT_EQ(row.valid ? 1 : 0, buffer.verifyImgFromCert(100, static_cast<int>(data.size()), sig.data(),
                                                              static_cast<int>(sig.size()), cert.c_str()));
        EXPECT_EQ(row.valid ? Lines{} : Lines{"tessel, Buffer::verifyImgFromCert, error X509_get_pubkey\n"},
                  log.lines());
    }
}

// ------------------------------------------------------ regular files only

namespace {

// What stands at an input place instead of a regular file.
struct Kind {
    const char* name;
    std::function<bool(const std::string&)> make;
};
const Kind KINDS[] = {
    {"a directory (control)", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
    {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
};

// The inputs of every place, and a private directory for the outputs.
struct Inputs {
    ScratchDir dir;
    std::string in = dir.file("in"), out = dir.file("out");
    std::string image = in + "/image", plainPkg = in + "/plain.pkg", devPkg = in + "/dev.pkg",
                type1Pkg = in + "/type1.pkg", node = in + "/node";
    std::string imageOut = out + "/image.out", certOut = out + "/cert.out", signedOut = out + "/signed";

    Inputs() {
        ::mkdir(in.c_str(), 0700);
        ::mkdir(out.c_str(), 0700);
        writeFile(image, randomBytes(2000, 13));
        DigitalSign engine;
        if (engine.sign(image, plainPkg, fixture("rsa2048.key"), SIGN_TYPE_1) != RC_OK ||
            engine.sign(image, devPkg, fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV) != RC_OK ||
            engine.sign(image, type1Pkg, fixture("ca.key"), fixture("dev.pem"), SIGN_TYPE_1) != RC_OK)
            throw std::runtime_error("cannot sign the inputs");
    }
};

}  // namespace

// Each input place in turn holds something that is not a regular file.  Every
// call runs in a child under an alarm, so that a call that waits for a FIFO's
// writer, or copies from a device without end, fails the row instead of
// hanging the suite.  What each place gives is what a directory there gave
// already; nothing is written out that the row does not name, and nothing is
// left beside the inputs.
TEST(Trust, InputsThatAreNotRegularFilesFailAtOnce) {
    const std::string notFormal[] = {"tessel, DigitalSign::verify, Image verify failed, not formal image.\n",
                                     "tessel, DigitalSign::verifyFromBuffer, Image verify failed, not formal image.\n"};
    struct Row {
        const char* name;
        std::vector<Engine> engines;
        std::function<int(Engine, const Inputs&, const std::string& p)> call;
        int rc;
        // The lines after the streaming engine's first, for each engine.
        std::function<Lines(Engine, const Inputs&, const std::string& p)> lines;
        std::vector<std::string> outputs;  // left in the output directory
    };
    auto op = [](Engine e, bool sign) {
        return std::string(sign ? (e == Engine::Memory ? "DigitalSign::sign" : "DigitalSign::signFromBuffer")
                                : (e == Engine::Memory ? "DigitalSign::verify" : "DigitalSign::verifyFromBuffer"));
    };
    auto owner = [](Engine e) { return std::string(e == Engine::Memory ? "DigitalSign" : "Buffer"); };
    auto dataRead = [=](bool sign) {
        return [=](Engine e, const Inputs&, const std::string& p) {
            Lines l{"tessel, " + owner(e) + "::readFileToBuf, fread failure, file : " + p + "\n"};
            // The streaming verifier's copy of the package has no line of its own.
            if (sign || e == Engine::Memory)
                l.push_back("tessel, " + op(e, sign) + ", loadFileToBuf failed, file : " + p + "\n");
            return l;
        };
    };
    const std::vector<Engine> both{Engine::Memory, Engine::Stream}, memory{Engine::Memory};
    const Row rows[] = {
        {"the package, plain layout", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return verifyPlain(e, p, fixture("rsa2048.pub"), in.imageOut);
         },
         RC_READ_FAILED, dataRead(false), {}},
        {"the package, certificate layout", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return verifyCert(e, p, fixture("ca.pem"), in.imageOut, in.certOut);
         },
         RC_READ_FAILED, dataRead(false), {}},
        {"the image to sign, plain layout", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return signPlain(e, p, in.signedOut, fixture("rsa2048.key"), SIGN_TYPE_1);
         },
         RC_READ_FAILED, dataRead(true), {}},
        {"the image to sign, certificate layout", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return signCert(e, p, in.signedOut, fixture("dev.key"), fixture("dev.pem"), SIGN_TYPE_DEV);
         },
         RC_READ_FAILED, dataRead(true), {}},
        {"the certificate to sign", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return signCert(e, in.image, in.signedOut, fixture("dev.key"), p, SIGN_TYPE_DEV);
         },
         RC_READ_FAILED, dataRead(true), {}},
        {"the private key, plain layout", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return signPlain(e, in.image, in.signedOut, p, SIGN_TYPE_1);
         },
         RC_SIGN_FAILED,
         [=](Engine e, const Inputs&, const std::string&) {
             return Lines{"tessel, " + owner(e) + "::signImg, error PEM_read_RSAPrivateKey\n",
                          "tessel, " + op(e, true) + ", Image signing failed.\n"};
         },
         {}},
        {"the private key, certificate layout", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return signCert(e, in.image, in.signedOut, p, fixture("dev.pem"), SIGN_TYPE_DEV);
         },
         RC_SIGN_FAILED,
         [=](Engine e, const Inputs&, const std::string&) {
             return Lines{"tessel, " + owner(e) + "::signImg, error PEM_read_RSAPrivateKey\n",
                          "tessel, " + op(e, true) + ", Image signing failed.\n"};
         },
         {}},
        {"the public key", both,
         [](Engine e, const Inputs& in, const std::string& p) { return verifyPlain(e, in.plainPkg, p, in.imageOut); },
         RC_SIGNATURE_INVALID,
         [=](Engine e, const Inputs&, const std::string&) {
             return Lines{"tessel, " + owner(e) + "::verifyImg, error PEM_read_RSAPublicKey\n",
                          notFormal[e == Engine::Stream]};
         },
         {"image.out"}},
        {"the CA certificate, type 0", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return verifyCert(e, in.devPkg, p, in.imageOut, in.certOut);
         },
         RC_DEV_CERT_INVALID,
         [=](Engine e, const Inputs& in, const std::string& p) {
             return Lines{"tessel, VerifyDCChain::init, loadCertfile false, cert path : " + p + ".\n",
                          "tessel, " + op(e, false) + ", verify developer cert failed, dev_cert_path : " +
                              in.certOut + "\n"};
         },
         {"cert.out"}},
        {"the CA certificate, type 1", both,
         [](Engine e, const Inputs& in, const std::string& p) {
             return verifyCert(e, in.type1Pkg, p, in.imageOut, in.certOut);
         },
         RC_SIGNATURE_INVALID,
         [=](Engine e, const Inputs&, const std::string&) {
             return Lines{"tessel, " + owner(e) + "::verifyImgFromCert, error PEM_read_X509\n",
                          notFormal[e == Engine::Stream]};
         },
         {"cert.out", "image.out"}},
        {"the package of getSignType", memory,
         [](Engine, const Inputs&, const std::string& p) { return getSignType(p); }, SIGN_TYPE_INVALID,
         [](Engine, const Inputs&, const std::string& p) {
             return Lines{"tessel, DigitalSign::readDataToBuf, fread failure, file : " + p + "\n",
                          "tessel, DigitalSign::getSignType, loadFileToBuf failed, file : " + p + "\n"};
         },
         {}},
        {"the package of DigitalSign::getSignType", memory,
         [](Engine, const Inputs&, const std::string& p) {
             DigitalSign engine;
             return engine.getSignType(p);
         },
         SIGN_TYPE_INVALID,
         [](Engine, const Inputs&, const std::string& p) {
             return Lines{"tessel, DigitalSign::readDataToBuf, fread failure, file : " + p + "\n",
                          "tessel, DigitalSign::getSignType, loadFileToBuf failed, file : " + p + "\n"};
         },
         {}},
        {"the certificate of VerifyDCChain::verify", memory,
         [](Engine, const Inputs&, const std::string& p) {
             VerifyDCChain chain;
             chain.init({fixture("ca.pem")});
             return chain.verify(p) ? 1 : 0;
         },
         0,
         [](Engine, const Inputs&, const std::string& p) {
             return Lines{"tessel, VerifyDCChain::verify, loadCertfile failed, certFile : " + p + ".\n"};
         },
         {}},
        {"the file of VerifyDCChain::loadCertfile", memory,
         [](Engine, const Inputs&, const std::string& p) {
             VerifyDCChain chain;
             X509* cert = chain.loadCertfile(p);
             const int found = cert != nullptr;
             X509_free(cert);
             return found;
         },
         0, [](Engine, const Inputs&, const std::string&) { return Lines{}; }, {}},
    };
    for (const Kind& kind : KINDS) {
        Inputs in;
        ASSERT_TRUE(kind.make(in.node));
        const std::vector<std::string> inputs = entriesOf(in.in);
        for (const Row& row : rows) {
            for (Engine e : row.engines) {
                SCOPED_TRACE(std::string(kind.name) + " as " + row.name + ", " + name(e));
                for (const std::string& f : entriesOf(in.out)) ::unlink((in.out + "/" + f).c_str());
                const auto started = std::chrono::steady_clock::now();
                const Report r = runInChild([&] {
                    ::alarm(10);
                    LogCapture log;
                    Report rep{std::to_string(row.call(e, in, in.node))};
                    for (const std::string& line : log.lines()) rep.push_back(line);
                    return rep;
                });
                const auto took = std::chrono::steady_clock::now() - started;
                Report want{std::to_string(row.rc)};
                for (const std::string& line : withStart(e, row.lines(e, in, in.node))) want.push_back(line);
                EXPECT_EQ(want, r) << "after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
                EXPECT_EQ(row.outputs, entriesOf(in.out));
                EXPECT_EQ(inputs, entriesOf(in.in)) << "something was left beside the inputs";
            }
        }
    }
}

// ------------------------------------------------ no private key published

namespace {

// Each engine, types 0 and 1, the key from its file or held by a signer.
std::vector<std::tuple<Engine, SignType, bool>> everyWay() {
    std::vector<std::tuple<Engine, SignType, bool>> ways;
    for (Engine e : ENGINES)
        for (SignType type : {SIGN_TYPE_DEV, SIGN_TYPE_1})
            for (bool viaSigner : {false, true}) ways.emplace_back(e, type, viaSigner);
    return ways;
}

bool contains(const Bytes& b, const std::string& text) {
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

}  // namespace

// A certificate file that holds a private key in any PEM form, alone or
// beside the certificate, is refused before anything is written, whatever
// the type and whoever holds the signing key; a file of certificates alone
// still signs, and what it signs OpenSSL verifies under the developer's
// certificate.
TEST(Trust, SigningRefusesACertificateFileThatHoldsAPrivateKey) {
    const Bytes cert = readFile(fixture("dev.pem")), pkcs8 = readFile(fixture("dev.key")),
                encrypted = readFile(fixture("rsa2048-encrypted.key")), rsa = traditionalPem(fixture("dev.key")),
                ec = traditionalPem(fixture("ec.key")), dsa = traditionalPem(fixture("dsa.key"));
    ASSERT_TRUE(contains(pkcs8, "-----BEGIN PRIVATE KEY-----"));
    ASSERT_TRUE(contains(encrypted, "-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    ASSERT_TRUE(contains(rsa, "-----BEGIN RSA PRIVATE KEY-----"));
    ASSERT_TRUE(contains(ec, "-----BEGIN EC PRIVATE KEY-----"));
    ASSERT_TRUE(contains(dsa, "-----BEGIN DSA PRIVATE KEY-----"));
    struct Row {
        const char* name;
        Bytes file;
        bool refused;
    };
    const Row rows[] = {
        {"the certificate alone (control)", cert, false},
        {"two certificates (control)", readFile(fixture("two-certs.pem")), false},
        {"a PKCS #8 key alone", pkcs8, true},
        {"a PKCS #8 key before the certificate", concat(pkcs8, cert), true},
        {"a PKCS #8 key after the certificate", concat(cert, pkcs8), true},
        {"an encrypted PKCS #8 key after the certificate", concat(cert, encrypted), true},
        {"a traditional RSA key after the certificate", concat(cert, rsa), true},
        {"a traditional EC key before the certificate", concat(ec, cert), true},
        {"a traditional DSA key alone", dsa, true},
    };
    ScratchDir dir;
    const std::string in = dir.file("in"), out = dir.file("out"), image = in + "/image", certFile = in + "/cert",
                      output = out + "/signed";
    ASSERT_EQ(0, ::mkdir(in.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    const Bytes imageBytes = randomBytes(1500, 17);
    writeFile(image, imageBytes);
    OpensslSigner signer(fixture("dev.key"));
    ASSERT_TRUE(signer.loaded());
    for (const Row& row : rows) {
        writeFile(certFile, row.file);
        for (auto [e, type, viaSigner] : everyWay()) {
            SCOPED_TRACE(std::string(row.name) + ", " + name(e) + ", type " + std::to_string(type) +
                         (viaSigner ? ", through a signer" : ", from the key file"));
            ::unlink(output.c_str());
            LogCapture log;
            const int rc = viaSigner ? signCert(e, image, output, signer.signer(), certFile, type)
                                     : signCert(e, image, output, fixture("dev.key"), certFile, type);
            if (row.refused) {
                const std::string op = e == Engine::Memory ? "DigitalSign::sign" : "DigitalSign::signFromBuffer";
                EXPECT_EQ(RC_SIGN_FAILED, rc);
                EXPECT_EQ(withStart(e, {"tessel, " + op + ", certificate file holds a private key, file : " +
                                            certFile + "\n",
                                        "tessel, " + op + ", Image signing failed.\n"}),
                          log.lines());
                EXPECT_EQ(std::vector<std::string>{}, entriesOf(out));
            } else {
                ASSERT_EQ(RC_OK, rc);
                EXPECT_EQ(withStart(e, {}), log.lines());
                const Bytes c = readFile(output);
                const size_t imageEnd = 24 + row.file.size() + imageBytes.size();
                ASSERT_GT(c.size(), imageEnd + 4);
                EXPECT_EQ(row.file, Bytes(c.begin() + 20, c.begin() + 20 + static_cast<long>(row.file.size())));
                EXPECT_TRUE(opensslVerifySha1(fixture("dev.pem"),
                                              Bytes(c.begin() + 8, c.begin() + static_cast<long>(imageEnd)),
                                              Bytes(c.begin() + static_cast<long>(imageEnd) + 4, c.end())));
            }
            EXPECT_EQ((std::vector<std::string>{"cert", "image"}), entriesOf(in));
        }
    }
}

// --------------------------------------------------------- smaller points

namespace {

// Takes the engine by value, as a caller may.
int verifyWith(DigitalSign engine, const std::string& pkg, const std::string& pub, const std::string& imageOut) {
    return engine.verify(pkg, pub, imageOut);
}

}  // namespace

// The engine keeps no state, so callers may hold it by value and copy it:
// a copy works as the original does.
TEST(Trust, TheEngineCanBeCopiedAndPassedByValue) {
    static_assert(std::is_copy_constructible_v<DigitalSign> && std::is_copy_assignable_v<DigitalSign>);
    ScratchDir dir;
    const Bytes image = randomBytes(700, 19);
    writeFile(dir.file("image"), image);
    DigitalSign original;
    ASSERT_EQ(RC_OK, original.sign(dir.file("image"), dir.file("pkg"), fixture("rsa2048.key"), SIGN_TYPE_1));
    DigitalSign copy(original), assigned;
    assigned = copy;
    EXPECT_EQ(RC_OK, verifyWith(assigned, dir.file("pkg"), fixture("rsa2048.pub"), dir.file("image.out")));
    EXPECT_EQ(image, readFile(dir.file("image.out")));
    EXPECT_EQ(RC_SIGNATURE_INVALID, verifyWith(copy, dir.file("pkg"), fixture("ca.pub"), dir.file("image.out")));
}

// A chunk too small for the header cannot carry any transfer: the object is
// not available, and its line says which of the two is missing.
TEST(Trust, AChunkBelowTheHeaderSizeIsNotAvailable) {
    ScratchDir dir;
    for (uint32_t size : {0u, 1u, 8u, 15u, 16u}) {
        SCOPED_TRACE("a chunk of " + std::to_string(size) + " bytes");
        LogCapture log;
        Buffer buffer(dir.file("scratch"), size);
        EXPECT_EQ(size >= 16, buffer.isAvailable());
        EXPECT_EQ(Lines{fmt("tessel, Buffer::isAvailable, tmpFile_: 1, buf_: %d\n", size >= 16 ? 1 : 0)}, log.lines());
        EXPECT_EQ(std::vector<std::string>{}, dir.entries());
    }
}
