#include "crypto/signature_core.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/library_context.h"
#include "support/file_access.h"
#include "support/log.h"
#include "support/owned.h"
#include "tessel.h"

namespace tessel {
namespace {

// A key or certificate file; one that is not a regular file opens as nothing
// to read, so it fails at the PEM step like a file that holds no key.
bool openKeyFile(const char* path, FilePtr& file) {
    // Every result but Failed counts as opened, so true does not promise a non-null `file`; the
    // readers below check for null themselves.
    Opened opened = openInput(path, file);
    return opened != Opened::Failed;
}

// A null key counts as not RSA, so one test covers a failed read and a wrong type. RSA-PSS keys
// have an id of their own and are refused too.
bool isRsa(const EvpPkeyPtr& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA; }

// A key of another type fails exactly where an unreadable file does.
EvpPkeyPtr readRsaPrivateKey(FILE* f) {
    // OpenSSL takes a null library context to mean its default one, so a context that could not be
    // had must stop here.
    if (f == nullptr || libraryContext() == nullptr) return EvpPkeyPtr();
    // Without a callback of ours OpenSSL would prompt on the terminal for the passphrase of an
    // encrypted key.
    EvpPkeyPtr key(PEM_read_PrivateKey_ex(f, nullptr, refusePassphrase, nullptr, libraryContext(), nullptr));
    // The conditional would otherwise try to copy the named key, hence the explicit move. A key of
    // another type is freed on return.
    return isRsa(key) ? std::move(key) : EvpPkeyPtr();
}

// Only the SubjectPublicKeyInfo block ("PUBLIC KEY") is a public key file;
// blocks of other names before it are skipped.  OpenSSL's own PUBKEY reader
// would also take the PKCS #1 "RSA PUBLIC KEY" form.
EvpPkeyPtr readRsaPublicKey(FILE* f) {
    if (f == nullptr) return EvpPkeyPtr();
    // BIO_NOCLOSE leaves the FILE with its owner, because publicKeyInHand may examine the same
    // open file after this read fails.
    BioPtr bio(BIO_new_fp(f, BIO_NOCLOSE));
    unsigned char* der = nullptr;
    long length = 0;
    if (!bio || libraryContext() == nullptr || PEM_bytes_read_bio(&der, &length, nullptr, PEM_STRING_PUBLIC, bio.get(), refusePassphrase,
                                   nullptr) != 1)
        return EvpPkeyPtr();
    // d2i moves the pointer it is given past what it parsed, so it gets a copy and `der` keeps the
    // address that must be freed.
    const unsigned char* p = der;
    EvpPkeyPtr key(d2i_PUBKEY_ex(nullptr, &p, length, libraryContext(), nullptr));
    OPENSSL_free(der);
    return isRsa(key) ? std::move(key) : EvpPkeyPtr();
}

X509Ptr readCertificate(FILE* f) {
    if (f == nullptr) return X509Ptr();
    // As with public keys, the FILE has to stay open after the BIO is gone, for a later look at
    // its contents.
    BioPtr bio(BIO_new_fp(f, BIO_NOCLOSE));
    return bio ? pemCertificate(bio.get()) : X509Ptr();
}

// The covered range's digest as the signature step takes it.
struct FinishedSha1 {
    unsigned char digest[SHA1_LENGTH] = {};
    Sha1Attack attack;
};

// Hands over the covered range's digest; false when the range could not be
// had, which the reader has logged or leaves to its caller.
using DigestSource = FunctionRef<bool(FinishedSha1& out)>;

// A context for a PKCS #1 v1.5 operation on a SHA-1 digest with `key`, so
// that OpenSSL builds the DigestInfo itself; null when OpenSSL refuses.
template <int (*Init)(EVP_PKEY_CTX*)>
EvpPkeyCtxPtr sha1PkeyContext(EVP_PKEY* key) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key, nullptr));
    if (!ctx || librarySha1() == nullptr || Init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), librarySha1()) != 1)
        return EvpPkeyCtxPtr();
    return ctx;
}

// Only an answer of exactly 1 is a valid signature; errors are negative.
bool verifiesDigest(EVP_PKEY* key, const unsigned char (&digest)[SHA1_LENGTH], const unsigned char* sig,
                    size_t sigLen) {
    EvpPkeyCtxPtr ctx = sha1PkeyContext<EVP_PKEY_verify_init>(key);
    return ctx && EVP_PKEY_verify(ctx.get(), sig, sigLen, digest, SHA1_LENGTH) == 1;
}

// The signature's length, or 0 when OpenSSL refuses; `sig` holds the key's size.
size_t signsDigest(EVP_PKEY* key, const unsigned char (&digest)[SHA1_LENGTH], unsigned char* sig) {
    EvpPkeyCtxPtr ctx = sha1PkeyContext<EVP_PKEY_sign_init>(key);
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(key));
    if (!ctx || EVP_PKEY_sign(ctx.get(), sig, &length, digest, SHA1_LENGTH) != 1) return 0;
    return length;
}

unsigned long long attackOffset(const FinishedSha1& finished) { return finished.attack.offset; }

// The lines that the two verifiers share after their key is in hand.  A range
// that holds an attack block was made to share its digest with other bytes,
// so no signature over it proves anything.
bool verifyDigest(const char* owner, const char* method, EVP_PKEY* key, DigestSource source,
                  const unsigned char* sig, int sigLen) {
    FinishedSha1 finished;
    if (!source(finished)) return false;
    if (finished.attack.vector >= 0) {
        logError("tessel, %s::%s, error SHA-1 collision attack block at offset %llu (vector %s)\n", owner, method,
                 attackOffset(finished), sha1VectorName(finished.attack.vector));
        return false;
    }
    // A key that verifies forgeries verifies nothing, as an even modulus,
    // which OpenSSL refuses itself.
    if (sigLen < 0 || !exponentSound(key) || !verifiesDigest(key, finished.digest, sig, static_cast<size_t>(sigLen))) {
        logError("tessel, %s::%s, error EVP_VerifyFinal\n", owner, method);
        return false;
    }
    return true;
}

// The digest to be signed, or false with the line of a range that holds an
// attack block: whoever made it can move the signature onto other bytes.
bool digestToSign(const char* owner, DigestSource source, FinishedSha1& finished) {
    if (!source(finished)) return false;
    if (finished.attack.vector < 0) return true;
    logError("tessel, %s::signImg, error SHA-1 collision attack block at offset %llu (vector %s)\n", owner,
             attackOffset(finished), sha1VectorName(finished.attack.vector));
    return false;
}

}  // namespace

bool exponentSound(EVP_PKEY* key) {
    // Must start as null: OpenSSL then allocates the number itself, and BignumPtr takes it over to
    // free it.
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
    BignumPtr exponent(e);
    // 65537 and 3 pass; 1 fails the second test, and 0 and 2 fail the first.
    return BN_is_odd(exponent.get()) && !BN_is_one(exponent.get());
}

EvpPkeyPtr rsaPublicKeyFromFile(const char* path) {
    FilePtr file;
    // A file that cannot be opened and one without a key both give null here; publicKeyInHand
    // keeps the two apart.
    if (!openKeyFile(path, file)) return EvpPkeyPtr();
    return readRsaPublicKey(file.get());
}

bool sha1OfRange(RangeSource range, unsigned char (&out)[SHA1_LENGTH]) {
    DetectingSha1 sha;
    const Feed fed = range([&sha](const unsigned char* data, size_t length) {
        sha.update(data, length);
        return true;
    });
    if (fed != Feed::Complete) return false;
    sha.finish(out);
    return true;
}

bool verifiesOverBytes(EVP_PKEY* key, const unsigned char* message, size_t length, const unsigned char* sig,
                       uint32_t sigLen) {
    unsigned char digest[SHA1_LENGTH];
    const bool verified = key != nullptr && !sha1Detect(message, length, digest) && exponentSound(key) &&
                          verifiesDigest(key, digest, sig, sigLen);
    ERR_clear_error();
    return verified;
}

bool signatureMadeWith(EVP_PKEY* key, const unsigned char* sig, uint32_t sigLen) {
    // Null is ruled out before the key's type is asked for, and an empty signature cannot have
    // been made by a key.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || sigLen == 0) return false;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key, nullptr));
    unsigned char recovered[SIGNATURE_MAX];
    size_t recoveredLength = sizeof recovered;
    // The size test comes first because recovery can yield up to the key's size in bytes: a
    // 2048-bit key needs room for 256. Padding can be set only after the init call. The recovered
    // bytes are not compared with anything; success of the padding check is the answer.
    const bool made = ctx && EVP_PKEY_get_size(key) <= int(sizeof recovered) &&
                      EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                      EVP_PKEY_verify_recover(ctx.get(), recovered, &recoveredLength, sig, sigLen) == 1;
    ERR_clear_error();
    return made;
}

namespace {

void examineWhenUnusable(bool usable, FILE* file, TrustFileContents* contents) {
    // Without a report to fill, or with a usable key or certificate, `contents` stays as the
    // caller left it.
    if (contents == nullptr || usable) return;
    // Covers a failed open as well as a path that opened as nothing to read.
    if (file == nullptr) {
        contents->kind = TrustFileContents::Kind::Missing;
        return;
    }
    *contents = examineTrustFile(file);
}

}  // namespace

PublicKeyInHand publicKeyInHand(const char* path, TrustFileContents* contents) {
    PublicKeyInHand read;
    FilePtr file;
    // `opened` is kept apart from the key so that verifyWithPublicKey can later choose between its
    // open line and its PEM line.
    read.opened = openKeyFile(path, file);
    if (read.opened) read.key = readRsaPublicKey(file.get());
    // The read above has moved the file position; examineTrustFile rewinds before it looks.
    examineWhenUnusable(read.key != nullptr, file.get(), contents);
    return read;
}

CertificateInHand certificateInHand(const char* path, TrustFileContents* contents) {
    CertificateInHand read;
    FilePtr file;
    read.opened = openKeyFile(path, file);
    if (read.opened) read.cert = readCertificate(file.get());
    // The certificate may be null while `opened` is true, which is the case a report needs
    // explained.
    examineWhenUnusable(read.cert != nullptr, file.get(), contents);
    return read;
}

Feed MemoryRange::operator()(DigestSink sink) const {
    // The sink is not called for an empty range, so `data_` may be null then and the digest is
    // that of an empty message.
    if (length_ <= 0) return Feed::Complete;
    return sink(data_, static_cast<size_t>(length_)) ? Feed::Complete : Feed::DigestFailed;
}

namespace {

// What a key file that yields no RSA private key holds instead: a private
// key of another type is named by its type.
TrustFileContents examineSigningKeyFile(FILE* f) {
    TrustFileContents contents;
    if (f == nullptr) {
        contents.kind = TrustFileContents::Kind::Missing;
        return contents;
    }
    contents = examineTrustFile(f);
    // The examination has consumed the file, so it is rewound for a second read. Other kinds,
    // encrypted keys among them, return without a key type from here.
    if (contents.kind != TrustFileContents::Kind::PrivateKey || std::fseek(f, 0, SEEK_SET) != 0) return contents;
    // The same read as in readRsaPrivateKey but without its RSA test, so that an EC key, for
    // example, can be named "EC".
    EvpPkeyPtr key(PEM_read_PrivateKey_ex(f, nullptr, refusePassphrase, nullptr, libraryContext(), nullptr));
    const char* type = key ? EVP_PKEY_get0_type_name(key.get()) : nullptr;
    // The name is borrowed from OpenSSL and must be copied while `key` is alive. A block labelled
    // as a private key that does not parse becomes "unreadable".
    contents.keyType = type != nullptr ? type : "unreadable";
    ERR_clear_error();
    return contents;
}

int signDigest(const char* owner, DigestSource source, unsigned char* sig, const char* keyPath,
               SigningKeyFile* used) {
    FilePtr file;
    if (!openKeyFile(keyPath, file)) {
        logError("tessel, %s::signImg, error fopen %s\n", owner, keyPath ? keyPath : "(null)");
        if (used != nullptr) used->contents.kind = TrustFileContents::Kind::Missing;
        return -1;
    }
    EvpPkeyPtr key = readRsaPrivateKey(file.get());
    if (!key) {
        logError("tessel, %s::signImg, error PEM_read_RSAPrivateKey\n", owner);
        if (used != nullptr) used->contents = examineSigningKeyFile(file.get());
        return -1;
    }
    // Refused before anything reaches the signature area.
    if (EVP_PKEY_get_size(key.get()) > static_cast<int>(SIGNATURE_MAX)) {
        logError("tessel, %s::signImg, error key too large for the signature area\n", owner);
        if (used != nullptr) used->key = std::move(key);
        return -1;
    }
    if (used != nullptr && EVP_PKEY_up_ref(key.get()) == 1) used->key.reset(key.get());
    FinishedSha1 finished;
    if (!digestToSign(owner, source, finished)) return -1;
    const size_t length = signsDigest(key.get(), finished.digest, sig);
    if (length == 0) {
        logError("tessel, %s::signImg, error EVP_SignFinal\n", owner);
        return -1;
    }
    return static_cast<int>(length);
}

// An exception from the signer counts as its failure: none may leave the
// library.
int callSigner(const Signer& signer, const unsigned char* digest, uint32_t length, unsigned char* sig) {
    // A signer without a function gives the same -1 as one that fails, and signDigestWith logs
    // both with one line.
    if (signer.sign == nullptr) return -1;
    try {
        return signer.sign(signer.context, digest, length, sig, SIGNATURE_MAX);
    } catch (...) {
        return -1;
    }
}

int signDigestWith(const char* owner, DigestSource source, unsigned char* sig, const Signer& signer) {
    FinishedSha1 finished;
    if (!digestToSign(owner, source, finished)) return -1;
    int length = callSigner(signer, finished.digest, SHA1_LENGTH, sig);
    if (length < 1 || length > static_cast<int>(SIGNATURE_MAX)) {
        logError("tessel, %s::signImg, error external signer\n", owner);
        return -1;
    }
    return length;
}

bool verifyWithPublicKey(const char* owner, DigestSource source, const unsigned char* sig, int sigLen,
                         const PublicKeyInHand& key) {
    // Tested before the key, which is null in this case too; the other order would log a missing
    // file as a PEM error.
    if (!key.opened) {
        logError("tessel, %s::verifyImg, error fopen public key \n", owner);
        return false;
    }
    if (!key.key) {
        logError("tessel, %s::verifyImg, error PEM_read_RSAPublicKey\n", owner);
        return false;
    }
    return verifyDigest(owner, "verifyImg", key.key.get(), source, sig, sigLen);
}

// Declared ahead because the file variant just below ends by calling it.
bool verifyWithCertificate(const char* owner, DigestSource source, const unsigned char* sig, int sigLen,
                           X509* cert);

bool verifyWithCertificateFile(const char* owner, DigestSource source, const unsigned char* sig, int sigLen,
                               const CertificateInHand& cert) {
    if (!cert.opened) {
        logError("tessel, %s::verifyImgFromCert, error fopen public key \n", owner);
        return false;
    }
    if (!cert.cert) {
        logError("tessel, %s::verifyImgFromCert, error PEM_read_X509\n", owner);
        return false;
    }
    // The certificate stays owned by `cert`, which outlives the call.
    return verifyWithCertificate(owner, source, sig, sigLen, cert.cert.get());
}

bool verifyWithCertificate(const char* owner, DigestSource source, const unsigned char* sig, int sigLen,
                           X509* cert) {
    // The format is RSA only: a certificate with another key type fails where
    // one without a usable key does, as a public key file of another type does.
    EvpPkeyPtr key(X509_get_pubkey(cert));
    // X509_get_pubkey returns a reference of its own, which `key` releases on return; the
    // certificate remains the caller's.
    if (!isRsa(key)) {
        logError("tessel, %s::verifyImgFromCert, error X509_get_pubkey\n", owner);
        return false;
    }
    return verifyDigest(owner, "verifyImgFromCert", key.get(), source, sig, sigLen);
}

}  // namespace

// Finishes the fed digest for the signature step, reading the range it
// stands for first when there is one, or reports that the range was not had
// whole.
struct FedDigest {
    // The struct stands outside the unnamed namespace so that it is the FedDigest that RunningSha1
    // befriends; inside, it would be a different type without access to the private members.
    RunningSha1& fed;

    bool operator()(FinishedSha1& out) const {
        if (fed.later_ != nullptr) {
            const RangeSource& range = *fed.later_;
            fed.later_ = nullptr;
            if (range([this](const unsigned char* data, size_t length) {
                    fed.update(data, length);
                    return true;
                }) != Feed::Complete)
                fed.markUnread();
        }
        if (fed.unread_) return false;
        fed.sha_.finish(out.digest);
        out.attack = fed.sha_.attack();
        return true;
    }
};

int signRange(const char* owner, RangeSource range, unsigned char* sig, const char* keyPath, SigningKeyFile* used) {
    RunningSha1 fed(range);
    return signDigest(owner, FedDigest{fed}, sig, keyPath, used);
}

int signRange(const char* owner, RunningSha1& fed, unsigned char* sig, const char* keyPath, SigningKeyFile* used) {
    // `fed` is used up only if signDigest reaches its source; an unreadable or oversized key
    // returns earlier and leaves it intact.
    return signDigest(owner, FedDigest{fed}, sig, keyPath, used);
}

int signRangeWithSigner(const char* owner, RangeSource range, unsigned char* sig, const Signer& signer) {
    RunningSha1 fed(range);
    return signDigestWith(owner, FedDigest{fed}, sig, signer);
}

int signRangeWithSigner(const char* owner, RunningSha1& fed, unsigned char* sig, const Signer& signer) {
    return signDigestWith(owner, FedDigest{fed}, sig, signer);
}

bool verifyRangeWithPublicKey(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                              const char* keyPath) {
    RunningSha1 fed(range);
    return verifyWithPublicKey(owner, FedDigest{fed}, sig, sigLen, publicKeyInHand(keyPath));
}

bool verifyRangeWithPublicKey(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                              const char* keyPath) {
    return verifyWithPublicKey(owner, FedDigest{fed}, sig, sigLen, publicKeyInHand(keyPath));
}

bool verifyRangeWithCertificate(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                                const char* certPath) {
    RunningSha1 fed(range);
    return verifyWithCertificateFile(owner, FedDigest{fed}, sig, sigLen, certificateInHand(certPath));
}

bool verifyRangeWithCertificate(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                                const char* certPath) {
    // A file without a usable certificate fails before the source runs, so `fed` can still serve
    // another attempt.
    return verifyWithCertificateFile(owner, FedDigest{fed}, sig, sigLen, certificateInHand(certPath));
}

bool verifyRangeWithPublicKey(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                              const PublicKeyInHand& key) {
    RunningSha1 fed(range);
    return verifyWithPublicKey(owner, FedDigest{fed}, sig, sigLen, key);
}

bool verifyRangeWithPublicKey(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                              const PublicKeyInHand& key) {
    return verifyWithPublicKey(owner, FedDigest{fed}, sig, sigLen, key);
}

bool verifyRangeWithCertificate(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                                const CertificateInHand& cert) {
    RunningSha1 fed(range);
    return verifyWithCertificateFile(owner, FedDigest{fed}, sig, sigLen, cert);
}

bool verifyRangeWithCertificate(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                                const CertificateInHand& cert) {
    return verifyWithCertificateFile(owner, FedDigest{fed}, sig, sigLen, cert);
}

bool verifyRangeWithCertificate(const char* owner, RangeSource range, const unsigned char* sig, int sigLen,
                                X509* cert) {
    RunningSha1 fed(range);
    return verifyWithCertificate(owner, FedDigest{fed}, sig, sigLen, cert);
}

bool verifyRangeWithCertificate(const char* owner, RunningSha1& fed, const unsigned char* sig, int sigLen,
                                X509* cert) {
    return verifyWithCertificate(owner, FedDigest{fed}, sig, sigLen, cert);
}

}  // namespace tessel
