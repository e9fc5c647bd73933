// RSA PKCS #1 v1.5 over SHA-1, shared by the in-memory and the streaming
// primitives.  They differ only in where the covered bytes come from and in
// the class their log lines name.
#ifndef TESSEL_CRYPTO_SIGNATURE_CORE_H
#define TESSEL_CRYPTO_SIGNATURE_CORE_H

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "crypto/function_ref.h"
#include "crypto/trust_file.h"
#include "sha1/sha1_detect.h"
#include "support/owned.h"
#include "tessel.h"

namespace tessel {

// Bytes of the SHA-1 digest a signature is made over.
constexpr uint32_t SHA1_LENGTH = 20;

// What became of feeding a range to the digest.
enum class Feed {
    Complete,        // every byte of the range was digested
    ReadFailed,      // the bytes could not be had; nothing is logged for it
    DigestFailed,    // the sink refused a piece
};

// Hands the digest one piece of the range; false when the digest refuses it.
using DigestSink = FunctionRef<bool(const unsigned char* data, size_t length)>;
// Delivers a whole range, piece by piece in order, to the sink.
using RangeSource = FunctionRef<Feed(DigestSink sink)>;

// A range held in memory: one piece, or none when `length` <= 0.
class MemoryRange {
public:
    MemoryRange(const unsigned char* data, int length) : data_(data), length_(length) {}
    Feed operator()(DigestSink sink) const;

private:
    const unsigned char* data_;
    int length_;
};

// The RSA key of the PEM public key file (SubjectPublicKeyInfo) at `path`, or
// null when there is none; logs nothing.
EvpPkeyPtr rsaPublicKeyFromFile(const char* path);

// False for an RSA key whose public exponent verifies forgeries: with e = 1
// the encoded message is its own signature, and with an even e anyone who
// can take square roots modulo n makes one.  OpenSSL verifies with such a
// key all the same.  An exponent that cannot be read counts as unsound.
bool exponentSound(EVP_PKEY* key);

// True when undoing `sig` with the RSA key `key` gives a well-padded
// block: only the key that made a signature does, so a signature that then
// fails to verify was made over other bytes.  Logs nothing.
bool signatureMadeWith(EVP_PKEY* key, const unsigned char* sig, uint32_t sigLen);

// The SHA-1 of the range into `out`; false when it cannot be had.  Logs
// nothing.  An attack block in the range changes nothing here: this digest
// is for the words of a report, never signed or verified.
bool sha1OfRange(RangeSource range, unsigned char (&out)[SHA1_LENGTH]);

// The DER SHA-1 DigestInfo of `digest`: the block a PKCS #1 v1.5 signer pads
// and signs, and what 'tessel sign --detached' hands the signer elsewhere.
constexpr unsigned char SHA1_DIGEST_INFO_PREFIX[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr size_t SHA1_DIGEST_INFO_LENGTH = sizeof SHA1_DIGEST_INFO_PREFIX + SHA1_LENGTH;

// True when `sig` verifies under the RSA key `key` over the `length` bytes at
// `message`, hashed with SHA-1 as the signature step hashes the covered
// range (bytes that hold a collision attack block verify nothing).  Logs
// nothing.
bool verifiesOverBytes(EVP_PKEY* key, const unsigned char* message, size_t length, const unsigned char* sig,
                       uint32_t sigLen);

// A key or certificate file read once, before a call writes anything: what it
// held, or why it held nothing, so that the signature step logs what it would
// have logged had it read the file itself then.  Logs nothing.
struct PublicKeyInHand {
    EvpPkeyPtr key;       // the file's RSA key (SubjectPublicKeyInfo PEM), or null
    bool opened = false;  // false when the file could not be opened at all
};
struct CertificateInHand {
    X509Ptr cert;         // the file's first PEM certificate, or null
    bool opened = false;  // false when the file could not be opened at all
};
// With `contents`, a file that yields nothing of use is looked at again
// through the same open file, for the words of a report.
PublicKeyInHand publicKeyInHand(const char* path, TrustFileContents* contents = nullptr);
CertificateInHand certificateInHand(const char* path, TrustFileContents* contents = nullptr);

// SHA-1, with collision detection, of bytes fed while they pass by for
// another reason (a copy, a checksum), so that the signature step needs no
// pass of its own over them.  Every signature the library makes or checks is
// over a digest taken here: bytes that hold a block of a SHA-1 collision
// attack are neither signed nor accepted, with a line of the signature step.
class RunningSha1 {
public:
    RunningSha1() = default;
    // The digest of `later`, read only when the signature step asks for it,
    // once its key is in hand; `later` must outlive that step.
    explicit RunningSha1(const RangeSource& later) : later_(&later) {}

    void update(const unsigned char* data, size_t length) { sha_.update(data, length); }
    // Bytes taken so far.
    uint64_t length() const { return sha_.length(); }
    // The range could not be had whole: the signature step fails without a
    // line of its own, as it does for a read that fails under it.
    void markUnread() { unread_ = true; }
    // The first attack block among the bytes fed, its offset counted from
    // the first of them; complete once the signature step has used the digest.
    Sha1Attack attack() const { return sha_.attack(); }
    // The attack block the signature step would find in the bytes fed so
    // far, its padding included; the digest itself goes on.
    Sha1Attack attackWhenFinished() const {
        DetectingSha1 finished = sha_;
        unsigned char digest[SHA1_DIGEST_BYTES];
        finished.finish(digest);
        return finished.attack();
    }

private:
    friend struct FedDigest;
    DetectingSha1 sha_;
    const RangeSource* later_ = nullptr;
    bool unread_ = false;
};

// `owner` is the class named in the log lines ("DigitalSign" or "Buffer").
// Each primitive also takes a RunningSha1 in place of the range: the same
// steps and lines, with the digest already fed (and used up by the call).

// Signs the range with the PEM RSA private key at `keyPath` into `sig`
// (SIGNATURE_MAX bytes); the signature length, or -1.
// With `used`, the key read goes there on success, or what the file holds
// instead on failure, for the check after signing and a report.
struct SigningKeyFile {
    EvpPkeyPtr key;              // the RSA key read, kept also when it is too large
    TrustFileContents contents;  // when no RSA key was read; an unreadable or
                                 // other key's type is in `keyType`
};
int signRange(const char* owner, RangeSource range, unsigned char* sig, const char* keyPath,
              SigningKeyFile* used = nullptr);
int signRange(const char* owner, RunningSha1& fed, unsigned char* sig, const char* keyPath,
              SigningKeyFile* used = nullptr);

// Digests the range with SHA-1 and has `signer` sign the digest into `sig`
// (SIGNATURE_MAX bytes); the signature length, or -1.  Logs signImg lines.
int signRangeWithSigner(const char* owner, RangeSource range, unsigned char* sig, const Signer& signer);
int signRangeWithSigner(const char* owner, RunningSha1& fed, unsigned char* sig, const Signer& signer);

// True when `sig` verifies over the range under the PEM RSA public key
// (SubjectPublicKeyInfo) at `keyPath`.  Logs verifyImg lines.
bool verifyRangeWithPublicKey(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                              const char* keyPath);
bool verifyRangeWithPublicKey(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                              const char* keyPath);

// True when `sig` verifies under the RSA key of the first PEM certificate at
// `certPath`.  Logs verifyImgFromCert lines.
bool verifyRangeWithCertificate(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                                const char* certPath);
bool verifyRangeWithCertificate(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                                const char* certPath);

// The same with the key or certificate read before anything was written,
// with the lines of the file it came from.
bool verifyRangeWithPublicKey(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                              const PublicKeyInHand& key);
bool verifyRangeWithPublicKey(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                              const PublicKeyInHand& key);
bool verifyRangeWithCertificate(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                                const CertificateInHand& cert);
bool verifyRangeWithCertificate(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                                const CertificateInHand& cert);

// The same with a certificate already in hand: the one whose chain was
// checked, so that no file can stand in for it between the two steps.
bool verifyRangeWithCertificate(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                                X509* cert);
bool verifyRangeWithCertificate(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                                X509* cert);

}  // namespace tessel

#endif
