// Writes the seed corpora of the fuzz targets: valid containers of both
// layouts signed by the library from the committed fixtures, framed as the
// targets read them (harness.h), and the fixture certificates.
// Usage: make_seeds DIR  (makes DIR/verify_plain, DIR/verify_cert, ..., DIR/direct)
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "tessel.h"

using Bytes = std::vector<unsigned char>;
using tessel_fuzz::fixturePath;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    std::exit(1);
}

Bytes readAll(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail("cannot read " + path);
    Bytes b;
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return b;
}

void writeAll(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!b.empty() && std::fwrite(b.data(), b.size(), 1, f) != 1) || std::fclose(f) != 0)
        fail("cannot write " + path);
}

Bytes framed(unsigned char flags, const Bytes& body) {
    Bytes b{flags};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes certificateDer(const std::string& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    if (f == nullptr) fail("cannot read " + pem);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) fail("no certificate in " + pem);
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    X509_free(cert);
    Bytes b(out, out + len);
    OPENSSL_free(out);
    return b;
}

class Corpus {
public:
    Corpus(const std::string& top, const std::string& name) : dir_(top + "/" + name) {
        ::mkdir(dir_.c_str(), 0755);
    }
    void add(const Bytes& b) { writeAll(dir_ + "/seed-" + std::to_string(count_++), b); }

private:
    std::string dir_;
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: make_seeds DIR");
    const std::string top = argv[1];
    ::mkdir(top.c_str(), 0755);
    const std::string work = top + "/.work";
    ::mkdir(work.c_str(), 0700);
    const std::string image = work + "/image", out = work + "/out";

    const std::vector<Bytes> images = {
        {}, {'a'}, {'a', 'b', 'c'}, Bytes(64, 0x5a), Bytes(300, 0x00),
    };

    Corpus plain(top, "verify_plain"), cert(top, "verify_cert"), types(top, "sign_type"), chain(top, "chain"),
        direct(top, "direct"), sha1(top, "sha1_detect");
    DigitalSign engine;
    for (size_t i = 0; i < images.size(); ++i) {
        writeAll(image, images[i]);
        const SignType type = static_cast<SignType>(i % 3);
        if (engine.sign(image, out, fixturePath("rsa1024.key"), type) != RC_OK) fail("plain signing failed");
        const Bytes p = readAll(out);
        plain.add(framed(0, p));
        plain.add(framed(tessel_fuzz::MEND_CRC, p));
        direct.add(framed(tessel_fuzz::MEND_CRC, p));
        types.add(p);

        if (engine.sign(image, out, fixturePath("dev.key"), fixturePath("dev.pem"), SIGN_TYPE_DEV) != RC_OK)
            fail("developer signing failed");
        const Bytes d = readAll(out);
        cert.add(framed(0, d));
        cert.add(framed(tessel_fuzz::MEND_CRC, d));
        direct.add(framed(tessel_fuzz::MEND_CRC | tessel_fuzz::CERT_LAYOUT, d));
        types.add(d);

        if (engine.sign(image, out, fixturePath("ca.key"), fixturePath("dev.pem"), SIGN_TYPE_1) != RC_OK)
            fail("CA signing failed");
        cert.add(framed(tessel_fuzz::MEND_CRC, readAll(out)));
        direct.add(framed(tessel_fuzz::MEND_CRC | tessel_fuzz::CERT_LAYOUT, readAll(out)));
    }
    for (const char* name : {"dev-ec.pem", "two-certs.pem", "self-signed.pem"}) {
        writeAll(image, images[2]);
        if (engine.sign(image, out, fixturePath("dev.key"), fixturePath(name), SIGN_TYPE_DEV) != RC_OK)
            fail("signing with an embedded certificate failed");
        cert.add(framed(tessel_fuzz::MEND_CRC, readAll(out)));
    }
    for (uint32_t t : {0u, 1u, 2u, 3u, 100u}) {
        Bytes h = {'R', 'U', 'N', 'E', 0, 0, 0, 0, 1, 0, 0, 0};
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(t >> (8 * i)));
        types.add(h);
    }

    for (const char* name : {"dev.pem", "dev-ec.pem", "dev-expired.pem", "self-signed.pem", "two-certs.pem",
                             "dev2.pem", "dev-of-noca.pem"}) {
        chain.add(framed(0, readAll(fixturePath(name))));
        chain.add(framed(tessel_fuzz::WRAP_DER, certificateDer(fixturePath(name))));
    }
    for (const char* name : {"ca.pem", "ca2.pem", "noca.pem"}) {
        chain.add(framed(tessel_fuzz::AS_TRUST_ANCHOR, readAll(fixturePath(name))));
        chain.add(framed(tessel_fuzz::AS_TRUST_ANCHOR | tessel_fuzz::WRAP_DER, certificateDer(fixturePath(name))));
    }

    // The collision pairs, whole and in pieces of 1, 63 and 64 bytes (see
    // sha1_check.h): the only inputs that reach the detector's attack path.
    for (const char* name : {"shattered-1-head.pdf", "shattered-2-head.pdf", "sha-mbles-1.bin", "sha-mbles-2.bin"}) {
        const Bytes pair = readAll(fixturePath(std::string("collisions/") + name));
        for (const Bytes& frame : {Bytes{0}, Bytes{1, 0, 0}, Bytes{2, 62, 0, 63, 0}}) {
            Bytes seed = frame;
            seed.insert(seed.end(), pair.begin(), pair.end());
            sha1.add(seed);
        }
    }

    ::unlink(image.c_str());
    ::unlink(out.c_str());
    ::rmdir(work.c_str());
    return 0;
}
