#include "harness.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "container/layout.h"
#include "support/owned.h"
#include "tessel.h"

#ifndef TESSEL_FIXTURES_DIR
#error "TESSEL_FIXTURES_DIR must name tests/fixtures"
#endif

namespace tessel_fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ scratch files

// One private directory per process, emptied and removed at exit.
class Scratch {
public:
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessel-fuzz-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir_ = name.data();
    }
    ~Scratch() {
        for (const std::string& e : entries()) ::unlink(file(e).c_str());
        ::rmdir(dir_.c_str());
    }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.insert(n);
            }
            ::closedir(d);
        }
        return names;
    }

private:
    std::string dir_;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), bytes.size(), 1, f) != 1) ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// The file's bytes, or false when there is no file.
bool readBytes(const std::string& path, Bytes& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

// ----------------------------------------------------------------- OpenSSL

using tessel::BioPtr;
using tessel::X509Ptr;
using PkeyPtr = tessel::EvpPkeyPtr;
using MdCtxPtr = tessel::EvpMdCtxPtr;
using tessel::refusePassphrase;

// The first PEM certificate in `bytes`, as the library's reader would take it.
X509Ptr firstCertificate(const Bytes& bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
}

Bytes der(X509* cert) {
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    if (len <= 0) return {};
    Bytes b(out, out + len);
    OPENSSL_free(out);
    return b;
}

X509Ptr loadCertificate(const std::string& path) {
    Bytes b;
    if (!readBytes(path, b)) {
        std::fprintf(stderr, "cannot read fixture %s\n", path.c_str());
        std::abort();
    }
    X509Ptr c = firstCertificate(b);
    if (!c) std::abort();
    return c;
}

PkeyPtr loadPublicKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) std::abort();
    PkeyPtr k(PEM_read_PUBKEY(f, nullptr, refusePassphrase, nullptr));
    std::fclose(f);
    if (!k) std::abort();
    return k;
}

bool sha1SignatureValid(EVP_PKEY* key, const uint8_t* data, size_t len, const uint8_t* sig, size_t sigLen) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, sigLen, data, len) == 1;
}

// What the checks compare with, made once per process.
struct Trust {
    PkeyPtr plainKey = loadPublicKey(fixturePath("rsa1024.pub"));
    X509Ptr ca = loadCertificate(fixturePath("ca.pem"));
    PkeyPtr caKey{X509_get_pubkey(ca.get())};
    // The certificates that chain to ca.pem and are valid now: the CA itself
    // (a self-signed trust anchor chains to itself) and what it issued.
    // Nothing the fuzzer writes can join them without the CA's private key.
    std::vector<X509Ptr> chained;
    Trust() {
        chained.push_back(loadCertificate(fixturePath("ca.pem")));
        chained.push_back(loadCertificate(fixturePath("dev.pem")));
        chained.push_back(loadCertificate(fixturePath("dev-ec.pem")));
    }
};

const Trust& trust() {
    static Trust t;
    return t;
}

// The to-be-signed part, encoded afresh from what was parsed.  Encoding
// afresh marks a certificate as modified, after which OpenSSL checks its
// signature over the fresh encoding instead of the bytes it was read from:
// so this works on a copy and leaves `cert` as it was.
Bytes tbs(X509* cert) {
    X509Ptr copy(X509_dup(cert));
    unsigned char* out = nullptr;
    int len = copy ? i2d_re_X509_tbs(copy.get(), &out) : 0;
    if (len <= 0) return {};
    Bytes b(out, out + len);
    OPENSSL_free(out);
    return b;
}

// The known chained certificate whose content `cert` carries under a valid
// signature of the CA over the bytes it was read from, or null.  Content and
// signature are judged apart, so that an encoding of the outer parts other
// than the fixture's own (which the library may accept as well) is still
// recognised.
X509* knownChained(X509* cert) {
    if (X509_verify(cert, trust().caKey.get()) != 1) return nullptr;
    Bytes mine = tbs(cert);
    if (mine.empty()) return nullptr;
    for (const X509Ptr& c : trust().chained)
        if (tbs(c.get()) == mine) return c.get();
    return nullptr;
}

// Only RSA keys sign containers.
bool signsContainers(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// ------------------------------------------------------------ the container

uint32_t le32(const Bytes& b, uint64_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint32_t zlibCrc(const Bytes& b) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(::crc32(crc, b.data() + 8, static_cast<uInt>(b.size() - 8)));
}

struct Range {
    bool present = false;
    uint64_t begin = 0, end = 0;
};

// The container as this parser reads it, field by field, as far as the data
// goes.  Offsets are 64-bit, so nothing wraps.
struct Parsed {
    bool header = false, magicOk = false, versionOk = false, crcOk = false;
    uint32_t type = 0;
    Range cert, image, sig;
    uint64_t coveredEnd = 0;
};

Parsed parse(const Bytes& b, bool certLayout) {
    Parsed p;
    const uint64_t size = b.size();
    if (size < 16) return p;
    p.header = true;
    p.magicOk = std::memcmp(b.data(), "RUNE", 4) == 0;
    p.versionOk = le32(b, 8) < 2;
    p.crcOk = zlibCrc(b) == le32(b, 4);
    p.type = le32(b, 12);
    uint64_t at = 16;
    if (certLayout) {
        if (at + 4 > size) return p;
        uint64_t c = le32(b, at);
        if (at + 4 + c > size) return p;
        p.cert = Range{true, at + 4, at + 4 + c};
        at += 4 + c;
    }
    if (at + 4 > size) return p;
    uint64_t n = le32(b, at);
    if (at + 4 + n > size) return p;
    p.image = Range{true, at + 4, at + 4 + n};
    p.coveredEnd = at + 4 + n;
    at += 4 + n;
    if (at + 4 > size) return p;
    uint64_t s = le32(b, at);
    if (s > SIGNATURE_MAX || at + 4 + s > size) return p;
    p.sig = Range{true, at + 4, at + 4 + s};
    return p;
}

Bytes slice(const Bytes& b, const Range& r) { return Bytes(b.begin() + r.begin, b.begin() + r.end); }

// True when the container is correctly signed: the answer the library must
// give, reached without it.
bool correctlySigned(const Bytes& b, const Parsed& p, bool certLayout) {
    if (!p.header || !p.magicOk || !p.versionOk || !p.crcOk || !p.image.present || !p.sig.present) return false;
    if (certLayout && !p.cert.present) return false;
    if (p.sig.end == p.sig.begin) return false;
    EVP_PKEY* key = trust().plainKey.get();
    X509Ptr embedded;
    if (certLayout) {
        key = trust().caKey.get();
        if (p.type == SIGN_TYPE_DEV) {
            embedded = firstCertificate(slice(b, p.cert));
            X509* known = embedded ? knownChained(embedded.get()) : nullptr;
            if (known == nullptr || !signsContainers(known)) return false;
            key = X509_get0_pubkey(known);
        }
    }
    if (key == nullptr) return false;
    return sha1SignatureValid(key, b.data() + 8, p.coveredEnd - 8, b.data() + p.sig.begin, p.sig.end - p.sig.begin);
}

// ----------------------------------------------------------------- outcomes

bool isHeaderCode(int rc) { return rc == RC_BAD_MAGIC || rc == RC_VERSION_TOO_NEW || rc == RC_BAD_CHECKSUM; }
bool isLateCode(int rc) { return rc == RC_DEV_CERT_INVALID || rc == RC_SIGNATURE_INVALID; }

class Findings {
public:
    void add(const std::string& what) {
        if (!text_.empty()) text_ += "; ";
        text_ += what;
    }
    template <class... Parts>
    void addf(const char* fmt, Parts... parts) {
        char line[512];
        std::snprintf(line, sizeof line, fmt, parts...);
        add(line);
    }
    std::string text() const { return text_; }

private:
    std::string text_;
};

// The files one engine left, against what its result allows.
void checkOutputs(Findings& f, const char* engine, int rc, const Bytes& b, const Parsed& p, bool certLayout,
                  const std::string& imageOut, const std::string& certOut) {
    Bytes image, cert;
    bool haveImage = readBytes(imageOut, image);
    bool haveCert = certLayout && readBytes(certOut, cert);
    if (isHeaderCode(rc) || (rc == RC_READ_FAILED && !p.header)) {
        if (haveImage || haveCert) f.addf("%s: rc %d left a payload file behind", engine, rc);
        return;
    }
    if (rc == RC_OK || rc == RC_SIGNATURE_INVALID) {
        if (!p.image.present || !haveImage || image != slice(b, p.image))
            f.addf("%s: rc %d but the image file differs from the image", engine, rc);
        if (certLayout && (!p.cert.present || !haveCert || cert != slice(b, p.cert)))
            f.addf("%s: rc %d but the certificate file differs from the certificate", engine, rc);
    }
    if (rc == RC_DEV_CERT_INVALID) {
        if (haveImage) f.addf("%s: the chain failed but an image file was written", engine);
        if (!p.cert.present || !haveCert || cert != slice(b, p.cert))
            f.addf("%s: the chain failed on a certificate file that differs from the certificate", engine);
    }
}

// Results that the in-memory and streaming engines reach the same way must be the same; where one
// engine's bound is stricter (a length word needs a byte after it in memory)
// the other may go one step further.
void compareEngines(Findings& f, int mem, int str, const Parsed& p) {
    static const std::set<int> memoryCodes = {RC_OK,           RC_BAD_MAGIC,        RC_VERSION_TOO_NEW,
                                              RC_OUT_OF_BOUNDS, RC_BAD_CHECKSUM,     RC_DEV_CERT_INVALID,
                                              RC_SIGNATURE_INVALID};
    static const std::set<int> streamCodes = {RC_OK,           RC_READ_FAILED,      RC_BAD_MAGIC,
                                              RC_VERSION_TOO_NEW, RC_OUT_OF_BOUNDS, RC_BAD_CHECKSUM,
                                              RC_DEV_CERT_INVALID, RC_SIGNATURE_INVALID};
    if (!memoryCodes.count(mem)) f.addf("in-memory engine returned unexpected code %d", mem);
    if (!streamCodes.count(str)) f.addf("streaming engine returned unexpected code %d", str);
    if ((mem == RC_OK) != (str == RC_OK)) f.addf("engines disagree: in-memory %d, streaming %d", mem, str);
    if (!p.header) {
        if (mem != RC_BAD_MAGIC || str != RC_READ_FAILED)
            f.addf("short file: in-memory %d (want %d), streaming %d (want %d)", mem, RC_BAD_MAGIC, str,
                   RC_READ_FAILED);
        return;
    }
    if ((isHeaderCode(mem) || isHeaderCode(str)) && mem != str)
        f.addf("header check: in-memory %d, streaming %d", mem, str);
    if (isLateCode(mem) && str != mem) f.addf("in-memory %d, streaming %d", mem, str);
    if (isLateCode(str) && str != mem && mem != RC_OUT_OF_BOUNDS) f.addf("streaming %d, in-memory %d", str, mem);
    if (str == RC_READ_FAILED && mem != RC_OUT_OF_BOUNDS) f.addf("streaming read failure, in-memory %d", mem);
    if (str == RC_OUT_OF_BOUNDS && mem != RC_OUT_OF_BOUNDS) f.addf("streaming out of bounds, in-memory %d", mem);
}

Bytes framedContainer(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    Bytes b(data + 1, data + size);
    if ((data[0] & MEND_CRC) && b.size() >= 8) {
        uint32_t crc = zlibCrc(b);
        for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return b;
}

std::string checkVerify(const uint8_t* data, size_t size, bool certLayout) {
    const Scratch& s = scratch();
    const std::string pkg = s.file("pkg"), mImage = s.file("m-image"), mCert = s.file("m-cert"),
                      sImage = s.file("s-image"), sCert = s.file("s-cert");
    const Bytes b = framedContainer(data, size);
    writeBytes(pkg, b);

    DigitalSign engine;
    int mem, str;
    if (certLayout) {
        const std::string ca = fixturePath("ca.pem");
        mem = engine.verify(pkg, ca, mImage, mCert);
        str = engine.verifyFromBuffer(pkg, ca, sImage, sCert);
    } else {
        const std::string pub = fixturePath("rsa1024.pub");
        mem = engine.verify(pkg, pub, mImage);
        str = engine.verifyFromBuffer(pkg, pub, sImage);
    }

    Findings f;
    const Parsed p = parse(b, certLayout);
    const bool good = correctlySigned(b, p, certLayout);
    if (good != (mem == RC_OK)) f.addf("in-memory engine: rc %d for a container the oracle calls %s", mem,
                                       good ? "correctly signed" : "bad");
    if (good != (str == RC_OK)) f.addf("streaming engine: rc %d for a container the oracle calls %s", str,
                                       good ? "correctly signed" : "bad");
    compareEngines(f, mem, str, p);
    checkOutputs(f, "in-memory", mem, b, p, certLayout, mImage, mCert);
    checkOutputs(f, "streaming", str, b, p, certLayout, sImage, sCert);
    // Every check leaves the directory empty: whatever remains is the
    // library's.
    for (const std::string& mine : {pkg, mImage, mCert, sImage, sCert}) ::unlink(mine.c_str());
    for (const std::string& e : s.entries()) f.add("left behind in the scratch directory: " + e);
    return f.text();
}

// The one place the direct engine may part from the in-memory one: a
// certificate slot longer than it keeps, refused where the slot is parsed.
bool slotBeyondTheDirectCap(const Parsed& p, bool certLayout) {
    return certLayout && p.cert.present && p.type == SIGN_TYPE_DEV && p.crcOk && p.magicOk && p.versionOk &&
           p.cert.end - p.cert.begin > tessel::CERT_SLOT_READ_LIMIT;
}

}  // namespace

std::string checkDirect(const uint8_t* data, size_t size) {
    const Scratch& s = scratch();
    const std::string pkg = s.file("pkg"), mImage = s.file("m-image"), mCert = s.file("m-cert"),
                      dImage = s.file("d-image"), dCert = s.file("d-cert");
    const bool certLayout = size > 0 && (data[0] & CERT_LAYOUT) != 0;
    const Bytes b = framedContainer(data, size);
    writeBytes(pkg, b);

    VerificationRequest request;
    request.package = pkg;
    request.layout = certLayout ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
    request.trust = fixturePath(certLayout ? "ca.pem" : "rsa1024.pub");
    request.imageOut = mImage;
    if (certLayout) request.certOut = mCert;
    const int mem = verifyPackage(request, nullptr);
    request.imageOut = dImage;
    if (certLayout) request.certOut = dCert;
    request.engine = EngineKind::DIRECT;
    const int direct = verifyPackage(request, nullptr);

    Findings f;
    const Parsed p = parse(b, certLayout);
    if (direct != mem && !(direct == RC_DEV_CERT_INVALID && slotBeyondTheDirectCap(p, certLayout)))
        f.addf("direct engine %d, in-memory engine %d", direct, mem);
    Bytes mine, theirs;
    for (const auto& out : {std::make_pair(dImage, mImage), std::make_pair(dCert, mCert)}) {
        const bool have = readBytes(out.first, mine);
        if (direct != RC_OK && have) f.addf("direct engine: rc %d left %s", direct, out.first.c_str());
        const bool expected = out.first == dImage || certLayout;
        if (direct == RC_OK && expected && (!have || !readBytes(out.second, theirs) || mine != theirs))
            f.addf("direct engine: RC_OK but %s is not the in-memory engine's output", out.first.c_str());
    }
    for (const std::string& file : {pkg, mImage, mCert, dImage, dCert}) ::unlink(file.c_str());
    for (const std::string& e : s.entries()) f.add("left behind in the scratch directory: " + e);
    return f.text();
}

std::string fixturePath(const std::string& name) { return std::string(TESSEL_FIXTURES_DIR) + "/" + name; }

std::string checkVerifyPlain(const uint8_t* data, size_t size) { return checkVerify(data, size, false); }

std::string checkVerifyCert(const uint8_t* data, size_t size) { return checkVerify(data, size, true); }

std::string checkSignType(const uint8_t* data, size_t size) {
    const std::string pkg = scratch().file("typed");
    writeBytes(pkg, Bytes(data, data + size));
    int want = SIGN_TYPE_INVALID;
    if (size >= 16) {
        uint32_t v = uint32_t(data[12]) | uint32_t(data[13]) << 8 | uint32_t(data[14]) << 16 |
                     uint32_t(data[15]) << 24;
        if (v <= SIGN_TYPE_2) want = static_cast<int>(v);
    }
    DigitalSign engine;
    int exported = getSignType(pkg), method = engine.getSignType(pkg);
    ::unlink(pkg.c_str());
    Findings f;
    if (exported != want) f.addf("getSignType gave %d, the header says %d", exported, want);
    if (method != want) f.addf("DigitalSign::getSignType gave %d, the header says %d", method, want);
    return f.text();
}

std::string checkChain(const uint8_t* data, size_t size) {
    const uint8_t mode = size > 0 ? data[0] : 0;
    Bytes content = size > 0 ? Bytes(data + 1, data + size) : Bytes();
    if (mode & WRAP_DER) {
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio(out.get(), "CERTIFICATE", "", content.data(), static_cast<long>(content.size())) <= 0)
            return "";  // nothing to test: OpenSSL would not encode it
        char* text = nullptr;
        long len = BIO_get_mem_data(out.get(), &text);
        content.assign(text, text + len);
    }
    const std::string path = scratch().file("cert.pem");
    writeBytes(path, content);
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } removeAtEnd{path};
    X509Ptr mine = firstCertificate(content);

    Findings f;
    VerifyDCChain chain;
    X509Ptr loaded(chain.loadCertfile(path));
    if (bool(loaded) != bool(mine)) f.addf("loadCertfile %s a certificate that PEM reading %s", loaded ? "found" : "missed",
                                           mine ? "finds" : "does not find");
    else if (loaded && der(loaded.get()) != der(mine.get())) f.add("loadCertfile read another certificate");

    if (mode & AS_TRUST_ANCHOR) {
        chain.init({path});
        bool ok = chain.verify(fixturePath("dev.pem"));
        // dev.pem's signature verifies only under the CA's key.
        if (ok && (!mine || EVP_PKEY_eq(X509_get0_pubkey(mine.get()), trust().caKey.get()) != 1))
            f.add("dev.pem chained to a trust anchor without the CA's key");
    } else {
        chain.init({fixturePath("ca.pem")});
        bool ok = chain.verify(path);
        bool known = mine && knownChained(mine.get()) != nullptr;
        if (ok != known) f.addf("verify said %d for a certificate that is %sa known developer certificate", ok,
                                known ? "" : "not ");
    }
    return f.text();
}

}  // namespace tessel_fuzz
