#include "crypto/private_key_scan.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crypto/library_context.h"

namespace tessel {
namespace {

constexpr size_t WINDOW = PrivateKeyBlockFinder::MAX_ELEMENT;

void freeSequence(ASN1_SEQUENCE_ANY* items) { sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free); }

using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, Deleter<freeSequence>>;
using KeyInfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;

// An encrypted PKCS #8 key has the shape of a digest record; its algorithm,
// a password-based cipher, tells them apart.
bool encryptedKey(const X509_SIG* sig) {
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig, &algorithm, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    const int nid = OBJ_obj2nid(oid);
    return nid == NID_pbes2 || EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1;
}

bool integerAt(const ASN1_SEQUENCE_ANY* items, int i) {
    const int type = ASN1_TYPE_get(sk_ASN1_TYPE_value(items, i));
    return type == V_ASN1_INTEGER || type == V_ASN1_NEG_INTEGER;
}

long versionOf(const ASN1_SEQUENCE_ANY* items) {
    return ASN1_INTEGER_get(sk_ASN1_TYPE_value(items, 0)->value.integer);
}

// The traditional form a sequence has the shape of, as OpenSSL's own reader
// tells them apart before it decodes one: RSA, version 0 or 1 and eight more
// integers; DSA, version 0 and five; EC, version 1, the private value and at
// most the two tagged fields.  EVP_PKEY_NONE for any other shape.  A shape
// is no key yet: a certificate's policy notice numbers 1 to 9 have RSA's.
int traditionalShape(const unsigned char* der, long length) {
    const unsigned char* p = der;
    SequencePtr items(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length));
    const int count = items ? sk_ASN1_TYPE_num(items.get()) : 0;
    if (count < 2 || !integerAt(items.get(), 0)) return EVP_PKEY_NONE;
    const long version = versionOf(items.get());
    bool integers = true;
    for (int i = 1; i < std::min(count, 9) && integers; ++i) integers = integerAt(items.get(), i);
    if (count >= 9 && integers && (version == 0 || version == 1)) return EVP_PKEY_RSA;
    if (count == 6 && integers && version == 0) return EVP_PKEY_DSA;
    if (count <= 4 && version == 1 && ASN1_TYPE_get(sk_ASN1_TYPE_value(items.get(), 1)) == V_ASN1_OCTET_STRING)
        return EVP_PKEY_EC;
    return EVP_PKEY_NONE;
}

// A key whose private half matches its public half: what OpenSSL builds out
// of six small integers in DSA's shape (a policy notice numbered 0 to 5) is
// no key anyone could sign with.
bool usableKey(const EvpPkeyPtr& key) {
    if (!key) return false;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key.get(), nullptr));
    return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

// A PKCS #8 structure OpenSSL builds a key from.  Its shape alone is no key:
// an RFC 3739 biometricInfo record (an integer, an algorithm, an octet
// string) has it too.
bool pkcs8Key(const unsigned char* der, long length) {
    const unsigned char* p = der;
    KeyInfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    return info && usableKey(EvpPkeyPtr(EVP_PKCS82PKEY_ex(info.get(), libraryContext(), nullptr)));
}

// A traditional key OpenSSL builds a key from.
bool traditionalKey(const unsigned char* der, long length) {
    const int type = traditionalShape(der, length);
    if (type == EVP_PKEY_NONE) return false;
    const unsigned char* p = der;
    return usableKey(EvpPkeyPtr(d2i_PrivateKey_ex(type, nullptr, &p, length, libraryContext(), nullptr)));
}

// An encrypted PKCS #8 key: no key can be built without its password, and
// no certificate field has the shape of a password-based cipher's record.
bool encryptedPkcs8Key(const unsigned char* der, long length) {
    const unsigned char* p = der;
    X509SigPtr sig(d2i_X509_SIG(nullptr, &p, length));
    return sig && encryptedKey(sig.get());
}

// True when the `length` bytes at `der` start with private key material that
// OpenSSL's readers recover: a PKCS #8 or traditional key from which OpenSSL
// builds a private key, or an encrypted PKCS #8 key.
bool decodesToPrivateKey(const unsigned char* der, size_t length) {
    const long n = static_cast<long>(length);
    // Failed decodes leave the thread's error queue as it was.
    ERR_set_mark();
    const bool found = pkcs8Key(der, n) || traditionalKey(der, n) || encryptedPkcs8Key(der, n);
    ERR_pop_to_mark();
    return found;
}

enum class Verdict { NeedMore, NotAKey, Key };

// A tag and its length, BER as the decoders take it.
struct Header {
    size_t size = 0;    // tag and length bytes
    size_t length = 0;  // content bytes, when definite
    bool indefinite = false;
};

enum class Read { NeedMore, OtherTag, Done };

// Reads the header at `p` (`available` bytes) if it carries `tag`.
Read readHeader(const unsigned char* p, size_t available, unsigned char tag, Header& h) {
    if (available < 2) return Read::NeedMore;
    if (p[0] != tag) return Read::OtherTag;
    const unsigned char first = p[1];
    h = Header{};
    h.size = 2;
    if (first < 0x80) {
        h.length = first;
        return Read::Done;
    }
    if (first == 0x80) {
        h.indefinite = true;
        return Read::Done;
    }
    const size_t count = first & 0x7f;
    if (count > 4) return Read::OtherTag;  // longer than any window: as good as another tag
    if (available < 2 + count) return Read::NeedMore;
    for (size_t i = 0; i < count; ++i) h.length = (h.length << 8) | p[2 + i];
    h.size += count;
    return Read::Done;
}

Verdict verdictOf(Read r) { return r == Read::NeedMore ? Verdict::NeedMore : Verdict::NotAKey; }

// Every private key form starts SEQUENCE { INTEGER version, ... } or, when
// encrypted, SEQUENCE { SEQUENCE { OID, ...}, ... }: only such an element is
// handed to the decoders (Key: worth decoding).
Verdict shapedLikeAKey(const unsigned char* p, size_t available, Header& outer) {
    Read r = readHeader(p, available, 0x30, outer);
    if (r != Read::Done) return verdictOf(r);
    const unsigned char* inner = p + outer.size;
    const size_t left = available - outer.size;
    if (left < 1) return Verdict::NeedMore;
    Header h;
    if (inner[0] == 0x02) {
        r = readHeader(inner, left, 0x02, h);
        if (r != Read::Done) return verdictOf(r);
        return h.indefinite || h.length > 2 ? Verdict::NotAKey : Verdict::Key;
    }
    r = readHeader(inner, left, 0x30, h);
    if (r != Read::Done) return verdictOf(r);
    if (left < h.size + 1) return Verdict::NeedMore;
    return inner[h.size] == 0x06 ? Verdict::Key : Verdict::NotAKey;
}

// The element that starts at `p`, with `available` bytes in hand; `atEnd`
// when no more will come.
Verdict examineAt(const unsigned char* p, size_t available, bool atEnd) {
    if (p[0] != 0x30) return Verdict::NotAKey;
    Header outer;
    Verdict v = shapedLikeAKey(p, available, outer);
    if (v == Verdict::NeedMore) return atEnd ? Verdict::NotAKey : Verdict::NeedMore;
    if (v == Verdict::NotAKey) return v;
    size_t span = WINDOW;
    if (!outer.indefinite) {
        if (outer.length > WINDOW - outer.size) return Verdict::NotAKey;
        span = outer.size + outer.length;
    }
    if (span > available) {
        if (!atEnd) return Verdict::NeedMore;
        if (!outer.indefinite) return Verdict::NotAKey;  // cut short: nothing decodes
        span = available;
    }
    return decodesToPrivateKey(p, span) ? Verdict::Key : Verdict::NotAKey;
}

// Tries every offset of a byte stream, holding at most two windows of it.
class DerKeyScanner {
public:
    void feed(const unsigned char* data, size_t length) {
        while (length > 0 && !found_) {
            if (!held_) held_.reset(new unsigned char[CAPACITY]);
            const size_t take = std::min(length, CAPACITY - end_);
            std::memcpy(held_.get() + end_, data, take);
            end_ += take;
            data += take;
            length -= take;
            examine(false);
            std::memmove(held_.get(), held_.get() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
    }

    // Ends the stream; a later feed starts a new one.
    void finish() {
        if (held_) examine(true);
        start_ = end_ = 0;
    }

    bool found() const { return found_; }

private:
    static constexpr size_t CAPACITY = 2 * WINDOW;

    // An element waits for its bytes, never more than WINDOW of them, so the
    // held bytes from `start_` on always leave room for the next piece.
    void examine(bool atEnd) {
        for (; start_ < end_ && !found_; ++start_) {
            Verdict v = examineAt(held_.get() + start_, end_ - start_, atEnd);
            if (v == Verdict::NeedMore) return;
            found_ = v == Verdict::Key;
        }
    }

    std::unique_ptr<unsigned char[]> held_;
    size_t start_ = 0, end_ = 0;
    bool found_ = false;
};

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool whiteSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Decodes runs of base64 characters (white space within a run is passed
// over) into a scanner, from each of the four offsets a run's text may be
// aligned at, so that text run together with the body cannot shift it.
class Base64Runs {
public:
    void take(unsigned char c) {
        const int value = base64Value(c);
        if (value >= 0)
            add(value);
        else if (!whiteSpace(c))
            endRun();
    }

    void endRun() {
        for (Phase& phase : phases_) {
            // A final quantum of two or three characters still holds bytes.
            const unsigned char two[2] = {static_cast<unsigned char>(phase.bits >> 10),
                                          static_cast<unsigned char>(phase.bits >> 2)};
            const unsigned char one[1] = {static_cast<unsigned char>(phase.bits >> 4)};
            if (phase.count == 3) phase.scanner.feed(two, 2);
            if (phase.count == 2) phase.scanner.feed(one, 1);
            phase.scanner.finish();
            phase.bits = 0;
            phase.count = 0;
        }
        seen_ = 0;
    }

    bool found() const {
        for (const Phase& phase : phases_)
            if (phase.scanner.found()) return true;
        return false;
    }

private:
    struct Phase {
        DerKeyScanner scanner;
        uint32_t bits = 0;
        size_t count = 0;
    };

    void add(int value) {
        for (size_t k = 0; k < 4; ++k) {
            if (seen_ < k) continue;  // this phase starts at the run's k-th character
            Phase& phase = phases_[k];
            phase.bits = (phase.bits << 6) | static_cast<uint32_t>(value);
            if (++phase.count < 4) continue;
            const unsigned char bytes[3] = {static_cast<unsigned char>(phase.bits >> 16),
                                            static_cast<unsigned char>(phase.bits >> 8),
                                            static_cast<unsigned char>(phase.bits)};
            phase.scanner.feed(bytes, 3);
            phase.bits = 0;
            phase.count = 0;
        }
        ++seen_;
    }

    Phase phases_[4];
    size_t seen_ = 0;
};

// A begin line naming a private key: "----", then "BEGIN", then "PRIVATE
// KEY", in that order on one line, matched without case and without white
// space or control characters.
class PrivateKeyLabel {
public:
    void take(unsigned char c) {
        if (c == '\n') {
            stage_ = 0;
            length_ = 0;
            return;
        }
        if (c <= ' ' || found_) return;
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (length_ == sizeof tail_) {
            std::memmove(tail_, tail_ + 1, sizeof tail_ - 1);
            --length_;
        }
        tail_[length_++] = static_cast<char>(c);
        const char* word = WORDS[stage_];
        const size_t n = std::strlen(word);
        if (length_ >= n && std::memcmp(tail_ + length_ - n, word, n) == 0) {
            length_ = 0;
            found_ = ++stage_ == 3;
        }
    }

    bool found() const { return found_; }

private:
    static constexpr const char* WORDS[3] = {"----", "BEGIN", "PRIVATEKEY"};
    char tail_[10] = {};
    size_t length_ = 0;
    size_t stage_ = 0;
    bool found_ = false;
};

}  // namespace

struct PrivateKeyBlockFinder::State {
    PrivateKeyLabel label;
    Base64Runs text;
    DerKeyScanner raw;

    bool found() const { return label.found() || text.found() || raw.found(); }
};

PrivateKeyBlockFinder::PrivateKeyBlockFinder() = default;
PrivateKeyBlockFinder::~PrivateKeyBlockFinder() = default;
PrivateKeyBlockFinder::PrivateKeyBlockFinder(PrivateKeyBlockFinder&&) noexcept = default;
PrivateKeyBlockFinder& PrivateKeyBlockFinder::operator=(PrivateKeyBlockFinder&&) noexcept = default;

void PrivateKeyBlockFinder::feed(const unsigned char* data, size_t length) {
    if (!state_) state_ = std::make_unique<State>();
    State& s = *state_;
    for (size_t i = 0; i < length && !s.found(); ++i) {
        s.label.take(data[i]);
        s.text.take(data[i]);
    }
    if (!s.found()) s.raw.feed(data, length);
}

bool PrivateKeyBlockFinder::finish() {
    if (!state_) return false;
    state_->text.endRun();
    state_->raw.finish();
    return state_->found();
}

}  // namespace tessel
