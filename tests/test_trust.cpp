// Trust, in both engines: the certificate that passes the chain check is the
// one whose key verifies, and no output file is read back to find it; only
// RSA keys verify; inputs that are not regular files are refused at once,
// never waited on or drained; signing never embeds a private key.  The
// signatures an attacker would make are made here with OpenSSL, not with the
// library.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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
#include "support/owned.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

// The direct engine verifies only, through the request.
enum class Engine { Memory, Stream, Direct };
const Engine ENGINES[] = {Engine::Memory, Engine::Stream};
const char* name(Engine e) {
    return e == Engine::Memory ? "in-memory" : e == Engine::Stream ? "streaming" : "direct";
}

// The direct engine's verification: the certificate layout when `certOut`
// is given, under `policy` when one is.
int verifyDirect(const std::string& pkg, const std::string& trust, const std::string& imageOut,
                 const std::string* certOut, const VerifyPolicy* policy = nullptr) {
    VerificationRequest request;
    request.package = pkg;
    request.layout = certOut != nullptr ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
    request.trust = trust;
    request.imageOut = imageOut;
    if (certOut != nullptr) request.certOut = *certOut;
    if (policy != nullptr) request.policy = *policy;
    request.engine = EngineKind::DIRECT;
    return verifyPackage(request, nullptr);
}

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

// ------------------------------------------------- RSA public exponents

namespace {

using tessel::BignumPtr;
using tessel::EvpPkeyPtr;
using tessel::X509Ptr;
using BnCtxPtr = std::unique_ptr<BN_CTX, tessel::Deleter<BN_CTX_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, tessel::Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, tessel::Deleter<OSSL_PARAM_free>>;

EvpPkeyPtr privateKeyOf(const std::string& path) {
    tessel::BioPtr in(BIO_new_file(path.c_str(), "r"));
    return EvpPkeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

X509Ptr certificateOf(const std::string& path) {
    tessel::BioPtr in(BIO_new_file(path.c_str(), "r"));
    return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

BignumPtr keyInteger(EVP_PKEY* key, const char* name) {
    BIGNUM* n = nullptr;
    return BignumPtr(EVP_PKEY_get_bn_param(key, name, &n) == 1 ? n : nullptr);
}

// The RSA public key (n, e), made from the integers alone: no key generator
// makes one with a small or even exponent.
EvpPkeyPtr publicKeyOf(const BIGNUM* n, const BIGNUM* e) {
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1)
        return EvpPkeyPtr();
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    tessel::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return EvpPkeyPtr();
    return EvpPkeyPtr(key);
}

// The PKCS #1 v1.5 encoding of the SHA-1 digest of `data`, `size` bytes.
Bytes encodedMessage(const Bytes& data, size_t size) {
    static const unsigned char digestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                               0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    unsigned char md[20];
    unsigned int mdLength = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), md, &mdLength, EVP_sha1(), nullptr));
    Bytes em(size, 0xff);
    em[0] = 0x00;
    em[1] = 0x01;
    const size_t tail = sizeof digestInfo + sizeof md;
    em[size - tail - 1] = 0x00;
    std::copy(digestInfo, digestInfo + sizeof digestInfo, em.end() - static_cast<long>(tail));
    std::copy(md, md + sizeof md, em.end() - static_cast<long>(sizeof md));
    return em;
}

// A root of `y^root` modulo the prime `p`, squared when `square`; null when
// `y^root` has no square root there.
BignumPtr rootModPrime(const BIGNUM* y, const BIGNUM* root, const BIGNUM* p, bool square, BN_CTX* bn) {
    BignumPtr r(BN_new());
    if (!r || BN_mod_exp(r.get(), y, root, p, bn) != 1) return BignumPtr();
    if (!square) return r;
    ERR_set_mark();
    BignumPtr s(BN_mod_sqrt(nullptr, r.get(), p, bn));
    ERR_pop_to_mark();
    return s;
}

// The private halves of rsa2048.key: what lets the test find an x with
// x^e = m (mod n) for e = 2 and e = 2 * 65537 as well.
struct Factors {
    BignumPtr p, q, dp, dq, qInv;
};

// x with x^e = m (mod n), e in {1, 2, 2 * 65537}; empty when m has no square
// root for the even exponents.
Bytes forgery(const Bytes& em, unsigned long e, const Factors& f, size_t size) {
    BnCtxPtr bn(BN_CTX_new());
    BignumPtr m(BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr)), one(BN_new());
    if (!bn || !m || !one || BN_one(one.get()) != 1) return {};
    if (e == 1) return em;
    const bool big = e != 2;
    BignumPtr sp = rootModPrime(m.get(), big ? f.dp.get() : one.get(), f.p.get(), true, bn.get());
    BignumPtr sq = rootModPrime(m.get(), big ? f.dq.get() : one.get(), f.q.get(), true, bn.get());
    if (!sp || !sq) return {};
    // Garner: x = sq + q * (qInv * (sp - sq) mod p).
    BignumPtr h(BN_new()), x(BN_new());
    if (!h || !x || BN_mod_sub(h.get(), sp.get(), sq.get(), f.p.get(), bn.get()) != 1 ||
        BN_mod_mul(h.get(), h.get(), f.qInv.get(), f.p.get(), bn.get()) != 1 ||
        BN_mul(x.get(), h.get(), f.q.get(), bn.get()) != 1 || BN_add(x.get(), x.get(), sq.get()) != 1)
        return {};
    Bytes out(size);
    if (BN_bn2binpad(x.get(), out.data(), static_cast<int>(size)) < 0) return {};
    return out;
}

bool writePublicKey(const std::string& path, EVP_PKEY* key) {
    tessel::BioPtr out(BIO_new_file(path.c_str(), "w"));
    return out && PEM_write_bio_PUBKEY(out.get(), key) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    const bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A code-signing certificate for `key`, issued and signed by the fixtures' CA.
bool writeCaIssuedCertificate(const std::string& path, EVP_PKEY* key) {
    X509Ptr ca = certificateOf(fixture("ca.pem"));
    EvpPkeyPtr caKey = privateKeyOf(fixture("ca.key"));
    X509Ptr cert(X509_new());
    if (!ca || !caKey || !cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7001) != 1 ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1 ||
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Small exponent"), -1, -1, 0) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        !addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !addExtension(cert.get(), ca.get(), NID_ext_key_usage, "codeSigning") ||
        X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0)
        return false;
    tessel::BioPtr out(BIO_new_file(path.c_str(), "w"));
    return out && PEM_write_bio_X509(out.get(), cert.get()) == 1;
}

// `container` with its signature replaced by `sig`, its CRC-32 made anew.
Bytes resigned(Bytes container, size_t coveredEnd, const Bytes& sig) {
    container.resize(coveredEnd + 4);
    putLe32(container, coveredEnd, static_cast<uint32_t>(sig.size()));
    container.insert(container.end(), sig.begin(), sig.end());
    fixCrc(container);
    return container;
}

// A package whose covered bytes give a forgery under exponent `e`: the image
// is varied until its encoded digest has the roots the even exponents need.
bool forgedPackage(const Bytes* cert, SignType type, unsigned long e, const Factors& f, Bytes& package) {
    for (uint32_t seed = 1; seed < 200; ++seed) {
        const Bytes image = randomBytes(900, seed);
        Bytes c = cert ? certLayoutContainer(type, *cert, image, fixture("rsa2048.key"))
                       : plainLayoutContainer(type, image, fixture("rsa2048.key"));
        const size_t coveredEnd = 16 + (cert ? 4 + cert->size() : 0) + 4 + image.size();
        const Bytes sig = forgery(encodedMessage(Bytes(c.begin() + 8, c.begin() + static_cast<long>(coveredEnd)), 256),
                                  e, f, 256);
        if (sig.empty()) continue;
        package = resigned(std::move(c), coveredEnd, sig);
        return true;
    }
    return false;
}

}  // namespace

// An RSA key whose public exponent is below 3 or even verifies forgeries:
// with e = 1 the "signature" is the encoded message itself, and with an even
// e anyone who can take square roots modulo n (here the test, which holds
// the factors) makes one.  Such a key is refused everywhere a key verifies,
// as a public key file, as the key of a CA-issued certificate embedded in the
// package or given as the CA file, with and without a policy, in both
// engines, through the free functions and through the primitives.  OpenSSL
// itself accepts each forgery, so each row is a real one; the genuine key
// with the same modulus still verifies.
TEST(Trust, AnRsaKeyWithAnExponentBelowThreeOrEvenVerifiesNothing) {
    EvpPkeyPtr genuine = privateKeyOf(fixture("rsa2048.key"));
    ASSERT_TRUE(genuine);
    Factors f{keyInteger(genuine.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
              keyInteger(genuine.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
              keyInteger(genuine.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
              keyInteger(genuine.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
              keyInteger(genuine.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
    BignumPtr n = keyInteger(genuine.get(), OSSL_PKEY_PARAM_RSA_N);
    ASSERT_TRUE(n && f.p && f.q && f.dp && f.dq && f.qInv);
    ScratchDir dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    const std::string imageOut = out + "/image", certOut = out + "/cert";
    for (unsigned long e : {65537ul, 1ul, 2ul, 2ul * 65537ul}) {
        const bool sound = e == 65537;
        BignumPtr exponent(BN_new());
        ASSERT_TRUE(exponent && BN_set_word(exponent.get(), e) == 1);
        EvpPkeyPtr key = publicKeyOf(n.get(), exponent.get());
        ASSERT_TRUE(key);
        const std::string pub = dir.file("e" + std::to_string(e) + ".pub"),
                          cert = dir.file("e" + std::to_string(e) + ".pem");
        ASSERT_TRUE(writePublicKey(pub, key.get()));
        ASSERT_TRUE(writeCaIssuedCertificate(cert, key.get()));
        ASSERT_TRUE(opensslChains(cert, fixture("ca.pem")));
        const Bytes certBytes = readFile(cert);
        // Type 1 in the certificate layout verifies with the CA file's key:
        // the certificate itself stands as the CA file there.
        Bytes plainPkg, certPkg, certPkgType1;
        if (sound) {
            const Bytes image = randomBytes(900, 1);
            plainPkg = plainLayoutContainer(SIGN_TYPE_1, image, fixture("rsa2048.key"));
            certPkg = certLayoutContainer(SIGN_TYPE_DEV, certBytes, image, fixture("rsa2048.key"));
            certPkgType1 = certLayoutContainer(SIGN_TYPE_1, certBytes, image, fixture("rsa2048.key"));
        } else {
            ASSERT_TRUE(forgedPackage(nullptr, SIGN_TYPE_1, e, f, plainPkg));
            ASSERT_TRUE(forgedPackage(&certBytes, SIGN_TYPE_DEV, e, f, certPkg));
            ASSERT_TRUE(forgedPackage(&certBytes, SIGN_TYPE_1, e, f, certPkgType1));
        }
        for (const Bytes* pkg : {&plainPkg, &certPkg, &certPkgType1}) {
            const size_t coveredEnd = pkg->size() - 4 - 256;
            const Bytes covered(pkg->begin() + 8, pkg->begin() + static_cast<long>(coveredEnd)),
                sig(pkg->end() - 256, pkg->end());
            ASSERT_TRUE(opensslVerifySha1(cert, covered, sig)) << "OpenSSL accepts the forgery, e = " << e;
        }
        writeFile(dir.file("plain.pkg"), plainPkg);
        writeFile(dir.file("cert.pkg"), certPkg);
        writeFile(dir.file("cert1.pkg"), certPkgType1);
        const std::string plain = dir.file("plain.pkg"), withCert = dir.file("cert.pkg"),
                          withCert1 = dir.file("cert1.pkg");
        VerifyPolicy plainPolicy, certPolicy;
        plainPolicy.minRsaBits = certPolicy.minRsaBits = 2048;
        certPolicy.codeSigning = true;

        struct Route {
            std::string name;
            Engine engine;
            const char* primitive;  // the verifier whose line refuses the key
            std::function<int()> call;
        };
        DigitalSign ds;
        const std::vector<Route> routes = {
            {"plain", Engine::Memory, "verifyImg", [&] { return ds.verify(plain, pub, imageOut); }},
            {"plain", Engine::Stream, "verifyImg", [&] { return ds.verifyFromBuffer(plain, pub, imageOut); }},
            {"plain, verifyUsbDeploy", Engine::Stream, "verifyImg",
             [&] { return verifyUsbDeploy(plain, imageOut, pub); }},
            {"plain, policy", Engine::Memory, "verifyImg",
             [&] { return ds.verifyWithPolicy(plain, pub, imageOut, plainPolicy); }},
            {"plain, policy", Engine::Stream, "verifyImg",
             [&] { return ds.verifyFromBufferWithPolicy(plain, pub, imageOut, plainPolicy); }},
            {"developer certificate", Engine::Memory, "verifyImgFromCert",
             [&] { return ds.verify(withCert, fixture("ca.pem"), imageOut, certOut); }},
            {"developer certificate", Engine::Stream, "verifyImgFromCert",
             [&] { return ds.verifyFromBuffer(withCert, fixture("ca.pem"), imageOut, certOut); }},
            {"developer certificate, verifyPackage", Engine::Memory, "verifyImgFromCert",
             [&] { return verifyPackage(withCert, imageOut, certOut, fixture("ca.pem")); }},
            {"developer certificate, policy", Engine::Memory, "verifyImgFromCert",
             [&] { return ds.verifyWithPolicy(withCert, fixture("ca.pem"), imageOut, certOut, certPolicy); }},
            {"developer certificate, policy", Engine::Stream, "verifyImgFromCert",
             [&] { return ds.verifyFromBufferWithPolicy(withCert, fixture("ca.pem"), imageOut, certOut, certPolicy); }},
            {"type 1, the certificate as the CA file", Engine::Memory, "verifyImgFromCert",
             [&] { return ds.verify(withCert1, cert, imageOut, certOut); }},
            {"type 1, the certificate as the CA file", Engine::Stream, "verifyImgFromCert",
             [&] { return ds.verifyFromBuffer(withCert1, cert, imageOut, certOut); }},
            {"plain", Engine::Direct, "verifyImg", [&] { return verifyDirect(plain, pub, imageOut, nullptr); }},
            {"plain, policy", Engine::Direct, "verifyImg",
             [&] { return verifyDirect(plain, pub, imageOut, nullptr, &plainPolicy); }},
            {"developer certificate", Engine::Direct, "verifyImgFromCert",
             [&] { return verifyDirect(withCert, fixture("ca.pem"), imageOut, &certOut); }},
            {"developer certificate, policy", Engine::Direct, "verifyImgFromCert",
             [&] { return verifyDirect(withCert, fixture("ca.pem"), imageOut, &certOut, &certPolicy); }},
            {"type 1, the certificate as the CA file", Engine::Direct, "verifyImgFromCert",
             [&] { return verifyDirect(withCert1, cert, imageOut, &certOut); }},
        };
        for (const Route& route : routes) {
            SCOPED_TRACE("e = " + std::to_string(e) + ", " + route.name + ", " + name(route.engine));
            const char* cls = route.engine == Engine::Memory   ? "DigitalSign"
                              : route.engine == Engine::Direct ? "DirectEngine"
                                                               : "Buffer";
            const std::string method = std::string(cls == std::string("Buffer") ? "DigitalSign" : cls) +
                                       (route.engine == Engine::Stream ? "::verifyFromBuffer" : "::verify");
            LogCapture log;
            const int rc = route.call();
            if (sound) {
                EXPECT_EQ(RC_OK, rc);
                EXPECT_EQ(withStart(route.engine, {}), log.lines());
            } else {
                EXPECT_EQ(RC_SIGNATURE_INVALID, rc);
                EXPECT_EQ(withStart(route.engine, {fmt("tessel, %s::%s, error EVP_VerifyFinal\n", cls, route.primitive),
                                                   "tessel, " + method + ", Image verify failed, not formal image.\n"}),
                          log.lines());
            }
        }

        // The primitives, over the plain package's covered bytes.
        const size_t coveredEnd = plainPkg.size() - 4 - 256;
        Bytes covered(plainPkg.begin() + 8, plainPkg.begin() + static_cast<long>(coveredEnd)),
            sig(plainPkg.end() - 256, plainPkg.end());
        Bytes certCovered(certPkg.begin() + 8, certPkg.end() - 4 - 256), certSig(certPkg.end() - 256, certPkg.end());
        Buffer buffer(dir.file("scratch"), STREAM_CHUNK_SIZE);
        ASSERT_TRUE(buffer.isAvailable());
        ASSERT_EQ(RC_OK, buffer.wirteStreamToBuf(covered.data(), 100, static_cast<uint32_t>(covered.size())));
        ASSERT_EQ(RC_OK, buffer.wirteStreamToBuf(certCovered.data(), 100000, static_cast<uint32_t>(certCovered.size())));
        struct Primitive {
            const char* name;
            int valid, invalid;  // what the primitive returns for each
            std::function<int()> call;
        };
        const Primitive primitives[] = {
            {"DigitalSign::verifyImg", 0, -1,
             [&] {
                 return ds.verifyImg(reinterpret_cast<char*>(covered.data()), static_cast<int>(covered.size()),
                                     reinterpret_cast<char*>(sig.data()), static_cast<int>(sig.size()), pub.c_str());
             }},
            {"DigitalSign::verifyImgFromCert", 1, 0,
             [&] {
                 return ds.verifyImgFromCert(reinterpret_cast<char*>(certCovered.data()),
                                             static_cast<int>(certCovered.size()),
                                             reinterpret_cast<char*>(certSig.data()), static_cast<int>(certSig.size()),
                                             cert.c_str());
             }},
            {"Buffer::verifyImg", 0, -1,
             [&] {
                 return buffer.verifyImg(100, static_cast<int>(covered.size()), sig.data(), static_cast<int>(sig.size()),
                                         pub.c_str());
             }},
            {"Buffer::verifyImgFromCert", 1, 0,
             [&] {
                 return buffer.verifyImgFromCert(100000, static_cast<int>(certCovered.size()), certSig.data(),
                                                 static_cast<int>(certSig.size()), cert.c_str());
             }},
        };
        for (const Primitive& primitive : primitives) {
            SCOPED_TRACE("e = " + std::to_string(e) + ", " + primitive.name);
            LogCapture log;
            EXPECT_EQ(sound ? primitive.valid : primitive.invalid, primitive.call());
            EXPECT_EQ(sound ? Lines{} : Lines{"tessel, " + std::string(primitive.name) + ", error EVP_VerifyFinal\n"},
                      log.lines());
        }
    }
}

namespace {

// A certificate of `subject` for `key`, a CA's when `ca`, issued by `issuer`
// (null: by itself).  Signed with `signingKey`; or, when that is null,
// carrying as its signature the PKCS #1 v1.5 encoding of the SHA-256 digest
// of its own contents, which an issuer key with e = 1 takes for valid.
X509Ptr issuedCertificate(const char* subject, EVP_PKEY* key, X509* issuer, bool ca, EVP_PKEY* signingKey,
                          long serial) {
    X509Ptr cert(X509_new());
    EvpPkeyPtr placeholder = privateKeyOf(fixture("rsa2048.key"));
    if (!cert || !placeholder || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(subject), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get())) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        !addExtension(cert.get(), issuer ? issuer : cert.get(), NID_basic_constraints,
                      ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
        !addExtension(cert.get(), issuer ? issuer : cert.get(), NID_key_usage,
                      ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") ||
        X509_sign(cert.get(), signingKey ? signingKey : placeholder.get(), EVP_sha256()) <= 0)
        return X509Ptr();
    if (signingKey != nullptr) return cert;
    unsigned char* tbs = nullptr;
    const int tbsLength = i2d_re_X509_tbs(cert.get(), &tbs);
    if (tbsLength <= 0) return X509Ptr();
    const Bytes contents(tbs, tbs + tbsLength);
    OPENSSL_free(tbs);
    static const unsigned char sha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned char md[32];
    unsigned int mdLength = 0;
    if (EVP_Digest(contents.data(), contents.size(), md, &mdLength, EVP_sha256(), nullptr) != 1) return X509Ptr();
    Bytes em(256, 0xff);
    em[0] = 0x00;
    em[1] = 0x01;
    em[256 - sizeof sha256Info - sizeof md - 1] = 0x00;
    std::copy(sha256Info, sha256Info + sizeof sha256Info, em.end() - static_cast<long>(sizeof sha256Info + sizeof md));
    std::copy(md, md + sizeof md, em.end() - static_cast<long>(sizeof md));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert.get());
    if (ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), em.data(), static_cast<int>(em.size())) != 1)
        return X509Ptr();
    return cert;
}

bool writeCertificate(const std::string& path, X509* cert) {
    tessel::BioPtr out(BIO_new_file(path.c_str(), "w"));
    return out && PEM_write_bio_X509(out.get(), cert) == 1;
}

}  // namespace

// An issuer whose RSA key has e = 1 "verifies" any certificate below it: a
// developer certificate whose signature is just the encoded digest of its
// contents.  Such an issuer vouches for nothing, whether it is the CA file's
// own certificate (the default check) or an intermediate that a genuine CA
// issued (a policy's path), in both engines; OpenSSL itself accepts both
// chains, so each row is a real forgery.
TEST(Trust, AnIssuerWhoseRsaExponentIsOneVouchesForNoCertificate) {
    EvpPkeyPtr genuine = privateKeyOf(fixture("rsa2048.key")), dev = privateKeyOf(fixture("dev.key")),
               caKey = privateKeyOf(fixture("ca.key"));
    X509Ptr ca = certificateOf(fixture("ca.pem"));
    ASSERT_TRUE(genuine && dev && caKey && ca);
    BignumPtr n = keyInteger(genuine.get(), OSSL_PKEY_PARAM_RSA_N), one(BN_new());
    ASSERT_TRUE(n && one && BN_one(one.get()) == 1);
    EvpPkeyPtr weak = publicKeyOf(n.get(), one.get());
    ASSERT_TRUE(weak);

    ScratchDir dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    X509Ptr root = issuedCertificate("Exponent-1 root", weak.get(), nullptr, true, nullptr, 8001);
    X509Ptr intermediate = issuedCertificate("Exponent-1 intermediate", weak.get(), ca.get(), true, caKey.get(), 8002);
    ASSERT_TRUE(root && intermediate);
    X509Ptr underRoot = issuedCertificate("Developer under the root", dev.get(), root.get(), false, nullptr, 8003);
    X509Ptr underIntermediate =
        issuedCertificate("Developer under the intermediate", dev.get(), intermediate.get(), false, nullptr, 8004);
    ASSERT_TRUE(underRoot && underIntermediate);
    const std::string rootFile = dir.file("root.pem"), intFile = dir.file("int.pem"),
                      leafOfRoot = dir.file("leaf-of-root.pem"), leafOfInt = dir.file("leaf-of-int.pem"),
                      bothOfInt = dir.file("leaf-and-int.pem");
    ASSERT_TRUE(writeCertificate(rootFile, root.get()) && writeCertificate(intFile, intermediate.get()) &&
                writeCertificate(leafOfRoot, underRoot.get()) && writeCertificate(leafOfInt, underIntermediate.get()));
    writeFile(bothOfInt, concat(readFile(leafOfInt), readFile(intFile)));
    ASSERT_TRUE(opensslChains(leafOfRoot, rootFile)) << "OpenSSL accepts the forged certificate";
    ASSERT_EQ(1, X509_verify(underIntermediate.get(), weak.get())) << "OpenSSL accepts the forged certificate";

    VerifyPolicy viaFile, viaPackage;
    viaFile.intermediates = {intFile};
    viaPackage.chainFromPackage = true;
    struct Row {
        const char* name;
        std::string slot, ca;
        const VerifyPolicy* policy;
    } rows[] = {
        {"the CA file's certificate", leafOfRoot, rootFile, nullptr},
        {"an intermediate from a file", leafOfInt, fixture("ca.pem"), &viaFile},
        {"an intermediate from the package", bothOfInt, fixture("ca.pem"), &viaPackage},
    };
    const std::string image = dir.file("image");
    writeFile(image, randomBytes(700, 5));
    for (const Row& row : rows) {
        for (Engine e : ENGINES) {
            SCOPED_TRACE(std::string(row.name) + ", " + name(e));
            const std::string pkg = dir.file("p.pkg");
            ASSERT_EQ(RC_OK, signCert(e, image, pkg, fixture("dev.key"), row.slot, SIGN_TYPE_DEV));
            DigitalSign engine;
            const std::string imageOut = out + "/image", certOut = out + "/cert";
            int rc = 0;
            if (row.policy == nullptr)
                rc = verifyCert(e, pkg, row.ca, imageOut, certOut);
            else if (e == Engine::Memory)
                rc = engine.verifyWithPolicy(pkg, row.ca, imageOut, certOut, *row.policy);
            else
                rc = engine.verifyFromBufferWithPolicy(pkg, row.ca, imageOut, certOut, *row.policy);
            EXPECT_EQ(RC_DEV_CERT_INVALID, rc);
            SCOPED_TRACE("direct");
            ::unlink(certOut.c_str());
            EXPECT_EQ(RC_DEV_CERT_INVALID, verifyDirect(pkg, row.ca, imageOut, &certOut, row.policy));
            EXPECT_FALSE(exists(imageOut) || exists(certOut));
        }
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

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// `pem` with every `from` replaced by `to`.
Bytes replaced(const Bytes& pem, const std::string& from, const std::string& to) {
    std::string text = textOf(pem);
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return bytesOf(text);
}

// `pem` with `prefix` before each of its lines.
Bytes indented(const Bytes& pem, const std::string& prefix) {
    std::string text = textOf(pem), out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        out += prefix + text.substr(at, end - at);
        at = end;
    }
    return bytesOf(out);
}

// The base64 body of the first PEM block of `pem`, its lines joined.
std::string bodyOf(const Bytes& pem) {
    std::string text = textOf(pem), body;
    const size_t start = text.find('\n') + 1, end = text.find("-----END");
    for (char c : text.substr(start, end - start))
        if (c != '\n') body += c;
    return body;
}

// The DER bytes of the first PEM block of `pem`.
Bytes derOf(const Bytes& pem) {
    const std::string body = bodyOf(pem);
    Bytes der(body.size());
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                  static_cast<int>(body.size()));
    der.resize(n < 0 ? 0 : static_cast<size_t>(n) - std::count(body.end() - 2, body.end(), '='));
    return der;
}

// `openssl x509 -text` of the certificate, followed by the PEM block.
Bytes certificateText(const std::string& certFile) {
    X509Ptr cert = certificateOf(certFile);
    tessel::BioPtr out(BIO_new(BIO_s_mem()));
    if (!cert || !out || X509_print(out.get(), cert.get()) != 1 || PEM_write_bio_X509(out.get(), cert.get()) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return Bytes(data, data + n);
}

// Valid certificates (with the developer's key) whose extensions hold DER
// that has a private key's shape: an RFC 3739 biometricInfo record (an
// integer, an algorithm, an octet string: PKCS #8's), and certificatePolicies
// user notices numbered 1 to 9 (RSA's nine integers) and 0 to 5 (DSA's six).
// Made by openssl; empty when it could not make one.
const char* const kKeyShapedExtensions = R"(
[req]
distinguished_name = dn
[dn]
[biometric]
1.3.6.1.5.5.7.1.2 = ASN1:SEQUENCE:biometric_list
[biometric_list]
data = SEQUENCE:biometric_data
[biometric_data]
type = INTEGER:0
hash = SEQUENCE:sha256_algorithm
value = FORMAT:HEX,OCTETSTRING:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
[sha256_algorithm]
algorithm = OID:sha256
parameters = NULL
[notice_1_to_9]
certificatePolicies = ia5org,@policy_1_to_9
[policy_1_to_9]
policyIdentifier = 1.3.6.1.4.1.99999.1
userNotice.1 = @numbers_1_to_9
[numbers_1_to_9]
organization = "tessel test"
noticeNumbers = 1,2,3,4,5,6,7,8,9
[notice_0_to_5]
certificatePolicies = ia5org,@policy_0_to_5
[policy_0_to_5]
policyIdentifier = 1.3.6.1.4.1.99999.1
userNotice.1 = @numbers_0_to_5
[numbers_0_to_5]
organization = "tessel test"
noticeNumbers = 0,1,2,3,4,5
)";

Bytes keyShapedCertificate(const ScratchDir& dir, const std::string& extension) {
    const std::string config = dir.file("key-shaped.cnf"), out = dir.file(extension + ".pem");
    writeFile(config, std::string(kKeyShapedExtensions));
    const int rc = run("openssl req -x509 -new -key " + shellQuote(fixture("dev.key")) + " -subj '/CN=tessel " +
                       extension + "' -days 3650 -config " + shellQuote(config) + " -extensions " + extension +
                       " -out " + shellQuote(out) + " 2>/dev/null && openssl x509 -in " + shellQuote(out) +
                       " -noout 2>/dev/null");
    return rc == 0 ? readFile(out) : Bytes{};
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
    ScratchDir made;
    const Bytes biometric = keyShapedCertificate(made, "biometric"), notice19 = keyShapedCertificate(made, "notice_1_to_9"),
                notice05 = keyShapedCertificate(made, "notice_0_to_5");
    ASSERT_FALSE(biometric.empty() || notice19.empty() || notice05.empty()) << "openssl could not make the certificates";
    struct Row {
        const char* name;
        Bytes file;
        bool refused;
    };
    const Row rows[] = {
        {"the certificate alone (control)", cert, false},
        {"a certificate with a biometricInfo extension", biometric, false},
        {"a certificate with a policy notice numbered 1 to 9", notice19, false},
        {"a certificate with a policy notice numbered 0 to 5", notice05, false},
        {"two certificates (control)", readFile(fixture("two-certs.pem")), false},
        {"a PKCS #8 key alone", pkcs8, true},
        {"a PKCS #8 key before the certificate", concat(pkcs8, cert), true},
        {"a PKCS #8 key after the certificate", concat(cert, pkcs8), true},
        {"an encrypted PKCS #8 key after the certificate", concat(cert, encrypted), true},
        {"a traditional RSA key after the certificate", concat(cert, rsa), true},
        {"a traditional EC key before the certificate", concat(ec, cert), true},
        {"a traditional DSA key alone", dsa, true},
        {"the certificate with the text openssl writes around it (control)", certificateText(fixture("dev.pem")),
         false},
        {"the certificate, then itself as DER (control)", concat(cert, derOf(cert)), false},
        {"a key indented by a space", concat(cert, indented(pkcs8, " ")), true},
        {"a key labelled in lower case", concat(cert, replaced(pkcs8, "PRIVATE KEY", "private key")), true},
        {"a key labelled PRIVATE  KEY", concat(cert, replaced(pkcs8, "PRIVATE KEY", "PRIVATE  KEY")), true},
        {"a key under a PGP label", concat(cert, replaced(pkcs8, "PRIVATE KEY", "PGP PRIVATE KEY BLOCK")), true},
        {"a key labelled as a certificate", concat(cert, replaced(pkcs8, "PRIVATE KEY", "CERTIFICATE")), true},
        {"an encrypted key under a label of its own",
         concat(cert, replaced(encrypted, "ENCRYPTED PRIVATE KEY", "DATA")), true},
        {"a traditional EC key under a label of its own", concat(replaced(ec, "EC PRIVATE KEY", "NOTES"), cert),
         true},
        {"a key's base64 after a word on its line", concat(cert, bytesOf("key " + bodyOf(pkcs8) + "\n")), true},
        {"a UTF-8 byte-order mark before the key", concat(cert, concat(bytesOf("\xEF\xBB\xBF"), pkcs8)), true},
        {"a byte-order mark before the certificate (control)", concat(bytesOf("\xEF\xBB\xBF"), cert), false},
        {"a PKCS #8 key as DER after the certificate", concat(cert, derOf(pkcs8)), true},
        {"an encrypted PKCS #8 key as DER after the certificate", concat(cert, derOf(encrypted)), true},
        {"a traditional RSA key as DER after the certificate", concat(cert, derOf(rsa)), true},
        {"a traditional EC key as DER after the certificate", concat(cert, derOf(ec)), true},
        {"a PKCS #8 key as DER between text", concat(cert, concat(derOf(pkcs8), bytesOf("\ntrailing text\n"))),
         true},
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
        {
            SCOPED_TRACE(std::string(row.name) + ", direct engine");
            ::unlink(output.c_str());
            SigningReport report;
            SigningRequest request;
            request.engine = EngineKind::DIRECT;
            request.layout = PackageLayout::CERTIFICATE;
            request.image = image;
            request.certificate = certFile;
            request.key = fixture("dev.key");
            request.output = output;
            const int rc = signPackage(request, &report);
            EXPECT_EQ(row.refused ? RC_SIGN_FAILED : RC_OK, rc) << report.sentence;
            if (row.refused) {
                EXPECT_EQ(SigningStep::CERTIFICATE_FILE, report.decidedBy) << report.sentence;
            } else {
                const Bytes c = readFile(output);
                const size_t imageEnd = 24 + row.file.size() + imageBytes.size();
                ASSERT_GT(c.size(), imageEnd + 4);
                EXPECT_EQ(row.file, Bytes(c.begin() + 20, c.begin() + 20 + static_cast<long>(row.file.size())));
                EXPECT_TRUE(opensslVerifySha1(fixture("dev.pem"),
                                              Bytes(c.begin() + 8, c.begin() + static_cast<long>(imageEnd)),
                                              Bytes(c.begin() + static_cast<long>(imageEnd) + 4, c.end())));
            }
        }
        SCOPED_TRACE(std::string(row.name) + ", signPackage");
        ::unlink(output.c_str());
        LogCapture log;
        const int rc = signPackage(image, certFile, fixture("dev.key"), SIGN_TYPE_DEV, output);
        EXPECT_EQ(row.refused ? RC_SIGN_FAILED : RC_OK, rc);
        if (row.refused) {
            EXPECT_EQ((Lines{"tessel, DigitalSign::sign, certificate file holds a private key, file : " + certFile + "\n",
                             "tessel, DigitalSign::sign, Image signing failed.\n"}),
                      log.lines());
        }
        EXPECT_EQ(row.refused ? std::vector<std::string>{} : std::vector<std::string>{"signed"}, entriesOf(out));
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
