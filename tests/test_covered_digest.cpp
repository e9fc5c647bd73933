// The covered digest's two arms: the pass answers when it saw exactly the
// bytes a question names, and otherwise the store's own bytes are read again.
// Every store feeds its pass in order, so no engine call takes the second arm:
// this test runs it, over both engines' byte sources, and holds every answer
// against zlib's CRC-32 and OpenSSL's SHA-1 and signatures.
//
// The seam is internal, so this binary compiles it (and what it stands on) a
// second time.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "container/layout.h"
#include "crypto/signature_core.h"
#include "memory/heap_read.h"
#include "operations/covered_digest.h"
#include "stream/buffer_access.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/openssl_oracle.h"
#include "support/owned.h"
#include "tessel.h"

using namespace testing_support;
using tessel::COVERED_START;
using tessel::CoveredDigest;
using tessel::DigestSink;
using tessel::Feed;
using tessel::StoredBytes;

namespace {

void appendLe32(Bytes& to, uint32_t value) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A container as a store holds it, and a copy with other image bytes but the
// same length words: fed to the pass, it shows which arm answered.
struct Container {
    Bytes stored;
    Bytes other;
    uint32_t coveredLength;
};

Container container(bool withCertificate) {
    Container c;
    Bytes& b = c.stored;
    appendLe32(b, PACKAGE_MAGIC);
    appendLe32(b, 0);
    appendLe32(b, PACKAGE_VERSION);
    appendLe32(b, SIGN_TYPE_1);
    if (withCertificate) {
        Bytes cert = randomBytes(701, 7);
        appendLe32(b, static_cast<uint32_t>(cert.size()));
        b.insert(b.end(), cert.begin(), cert.end());
    }
    Bytes image = randomBytes(5003, 11);
    appendLe32(b, static_cast<uint32_t>(image.size()));
    const size_t imageAt = b.size();
    b.insert(b.end(), image.begin(), image.end());
    c.coveredLength = static_cast<uint32_t>(b.size() - COVERED_START);
    Bytes sig = randomBytes(9, 13);
    appendLe32(b, static_cast<uint32_t>(sig.size()));
    b.insert(b.end(), sig.begin(), sig.end());
    c.other = b;
    c.other[imageAt + 1234] ^= 0x5a;
    return c;
}

// How the pass is fed, in 3-byte pieces so that every length word straddles
// two of them.
enum class Plan { Whole, NeverFed, OutOfOrder, PieceLeftOut, StoppedShort, AskedForLess };
enum class Answer { FromPass, ReadAgain };

struct Case {
    const char* name;
    bool withCertificate;
    Plan plan;
    Answer answer;
};

const Case CASES[] = {
    {"fed whole and in order", false, Plan::Whole, Answer::FromPass},
    {"fed whole and in order, certificate layout", true, Plan::Whole, Answer::FromPass},
    {"never fed", false, Plan::NeverFed, Answer::ReadAgain},
    {"never fed, certificate layout", true, Plan::NeverFed, Answer::ReadAgain},
    {"two pieces of the image swapped", false, Plan::OutOfOrder, Answer::ReadAgain},
    {"two pieces of the image swapped, certificate layout", true, Plan::OutOfOrder, Answer::ReadAgain},
    {"a piece of the image left out", true, Plan::PieceLeftOut, Answer::ReadAgain},
    {"stopped in the middle of the image", false, Plan::StoppedShort, Answer::ReadAgain},
    {"asked about one byte less than it saw", true, Plan::AskedForLess, Answer::ReadAgain},
};

constexpr size_t PIECE = 3;

void feed(CoveredDigest& covered, const Bytes& bytes, Plan plan) {
    const size_t middle = (bytes.size() / 2) / PIECE * PIECE;
    auto piece = [&](size_t at) { covered.feed(at, bytes.data() + at, std::min(PIECE, bytes.size() - at)); };
    for (size_t at = 0; at < bytes.size(); at += PIECE) {
        if (plan == Plan::NeverFed) return;
        if (plan == Plan::StoppedShort && at == middle) return;
        if (plan == Plan::PieceLeftOut && at == middle) continue;
        if (plan == Plan::OutOfOrder && at == middle) {
            piece(at + PIECE);
            piece(at);
            at += PIECE;
            continue;
        }
        piece(at);
    }
}

// Counts the bytes the seam reads again from the store.
class Counted : public StoredBytes {
public:
    explicit Counted(const StoredBytes& inner) : inner_(inner) {}
    Feed read(uint32_t offset, uint32_t length, DigestSink sink) const override {
        return inner_.read(offset, length, [&](const unsigned char* data, size_t n) {
            readAgain += n;
            return sink(data, n);
        });
    }
    mutable uint64_t readAgain = 0;

private:
    const StoredBytes& inner_;
};

// The in-memory and streaming engines' sources over the stored bytes: a heap block, and the
// temporary file read through a small chunk.
class Sources {
public:
    Sources(const ScratchDir& dir, const Bytes& stored)
        : block_(static_cast<unsigned char*>(std::malloc(stored.size()))),
          held_(block_),
          buffer_(dir.file("staged"), 64),
          staged_(buffer_) {
        std::memcpy(block_.get(), stored.data(), stored.size());
        ready_ = buffer_.isAvailable() &&
                 buffer_.wirteStreamToBuf(stored.data(), 0, static_cast<uint32_t>(stored.size())) == RC_OK;
    }
    bool ready() const { return ready_; }

    struct Named {
        const char* owner;
        const StoredBytes& bytes;
    };
    std::vector<Named> all() const { return {{"DigitalSign", held_}, {"Buffer", staged_}}; }

private:
    tessel::BlockPtr block_;
    tessel::HeldBytes held_;
    Buffer buffer_;
    tessel::StagedBytes staged_;
    bool ready_ = false;
};

uint32_t size(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

uint32_t zlibCrc(const Bytes& bytes, size_t from, size_t length) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data() + from, static_cast<uInt>(length)));
}

Bytes slice(const Bytes& bytes, size_t from, size_t length) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

Bytes opensslSha1(const Bytes& data) {
    Bytes md(SHA_DIGEST_LENGTH);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &length, EVP_sha1(), nullptr), 1);
    md.resize(length);
    return md;
}

// A Signer that keeps the digest it is asked to sign.
struct DigestKeeper {
    Bytes digest;
    static int sign(void* self, const unsigned char* md, uint32_t length, unsigned char* sig, uint32_t) {
        static_cast<DigestKeeper*>(self)->digest.assign(md, md + length);
        sig[0] = 1;
        return 1;
    }
    Signer signer() { return Signer{&DigestKeeper::sign, this}; }
};

// One case over one engine's source: what its answers must be made of.
struct Trial {
    const Case& c;
    const Container& box;
    const Sources::Named& source;
    const Bytes& expected;    // the bytes the answer must be made of
    const Bytes& unexpected;  // the other copy
    uint32_t crcLength;
    uint32_t coveredLength;

    // Asks a fresh seam, fed by the case's plan (the pass's digest is used
    // up by the first question that takes it); the bytes it read again.
    template <class Question>
    uint64_t ask(Question question) const {
        Counted counted(source.bytes);
        CoveredDigest covered(source.owner, c.withCertificate, counted);
        feed(covered, box.other, c.plan);
        question(covered);
        return counted.readAgain;
    }
    // What the seam must read again to answer about `length` bytes.
    uint64_t reads(uint64_t length) const { return c.answer == Answer::FromPass ? 0 : length; }
    Bytes covered(const Bytes& from) const { return slice(from, COVERED_START, coveredLength); }
};

// Runs `check` for every case over both engines' sources.
void forEveryTrial(const std::function<void(const Trial&)>& check) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Container box = container(c.withCertificate);
        ScratchDir dir;
        Sources sources(dir, box.stored);
        ASSERT_TRUE(sources.ready());
        const uint32_t less = c.plan == Plan::AskedForLess ? 1 : 0;
        for (const Sources::Named& source : sources.all()) {
            SCOPED_TRACE(source.owner);
            const bool fromPass = c.answer == Answer::FromPass;
            check(Trial{c, box, source, fromPass ? box.other : box.stored, fromPass ? box.stored : box.other,
                      static_cast<uint32_t>(box.stored.size() - COVERED_START) - less, box.coveredLength - less});
        }
    }
}

const std::string& devKey() {
    static const std::string path = fixture("dev.key");
    return path;
}

TEST(CoveredDigest, Crc32HeldAgainstZlib) {
    forEveryTrial([](const Trial& trial) {
        EXPECT_EQ(trial.ask([&](CoveredDigest& d) {
                      EXPECT_EQ(d.crc(COVERED_START, trial.crcLength),
                                zlibCrc(trial.expected, COVERED_START, trial.crcLength));
                  }),
                  trial.reads(trial.crcLength));
    });
}

// The digest a Signer is handed, and the signature made with a key file.
TEST(CoveredDigest, SignsTheDigestOpensslMakes) {
    forEveryTrial([](const Trial& trial) {
        DigestKeeper keeper;
        EXPECT_EQ(trial.ask([&](CoveredDigest& d) {
                      unsigned char sig[SIGNATURE_MAX];
                      EXPECT_EQ(d.sign(trial.coveredLength, sig, keeper.signer()), 1);
                  }),
                  trial.reads(trial.coveredLength));
        EXPECT_EQ(keeper.digest, opensslSha1(trial.covered(trial.expected)));

        const Bytes oracle = opensslSignSha1(devKey(), trial.covered(trial.expected));
        ASSERT_FALSE(oracle.empty());
        EXPECT_EQ(trial.ask([&](CoveredDigest& d) {
                      Bytes sig(SIGNATURE_MAX);
                      const int length = d.sign(trial.coveredLength, sig.data(), devKey().c_str());
                      sig.resize(static_cast<size_t>(std::max(0, length)));
                      EXPECT_EQ(sig, oracle);
                  }),
                  trial.reads(trial.coveredLength));
    });
}

// Each way to verify accepts OpenSSL's signature of the bytes it must have
// digested, and refuses the other copy's with its usual line.
TEST(CoveredDigest, VerifiesWhatOpensslSigned) {
    const std::string pub = fixture("dev.pub"), pem = fixture("dev.pem");
    const tessel::PublicKeyInHand key = tessel::publicKeyInHand(pub.c_str());
    const tessel::CertificateInHand cert = tessel::certificateInHand(pem.c_str());
    ASSERT_TRUE(key.key && cert.cert);
    forEveryTrial([&](const Trial& trial) {
        const Bytes good = opensslSignSha1(devKey(), trial.covered(trial.expected));
        const Bytes forged = opensslSignSha1(devKey(), trial.covered(trial.unexpected));
        ASSERT_FALSE(good.empty() || forged.empty());
        using Verify = std::function<bool(CoveredDigest&, const Bytes&)>;
        const uint32_t n = trial.coveredLength;
        const std::pair<const char*, Verify> verifiers[] = {
            {"verifyImg", [&](CoveredDigest& d, const Bytes& sig) { return d.verifiedBy(n, sig.data(), size(sig), key); }},
            {"verifyImgFromCert",
             [&](CoveredDigest& d, const Bytes& sig) { return d.verifiedBy(n, sig.data(), size(sig), cert); }},
            {"verifyImgFromCert",
             [&](CoveredDigest& d, const Bytes& sig) { return d.verifiedBy(n, sig.data(), size(sig), cert.cert.get()); }},
        };
        for (const auto& verifier : verifiers) {
            const char* method = verifier.first;
            const Verify& verify = verifier.second;
            SCOPED_TRACE(method);
            EXPECT_EQ(trial.ask([&](CoveredDigest& d) { EXPECT_TRUE(verify(d, good)); }), trial.reads(n));
            LogCapture log;
            trial.ask([&](CoveredDigest& d) { EXPECT_FALSE(verify(d, forged)); });
            EXPECT_EQ(log.lines(), std::vector<std::string>{
                                       fmt("tessel, %s::%s, error EVP_VerifyFinal\n", trial.source.owner, method)});
        }
    });
}

}  // namespace
