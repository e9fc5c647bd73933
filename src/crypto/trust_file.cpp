#include "crypto/trust_file.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <vector>

#include "crypto/certificate_file_text.h"
#include "crypto/certificate_text.h"
#include "crypto/library_context.h"
#include "support/guard.h"
#include "support/owned.h"

namespace tessel {
namespace {

// Larger than any key or certificate file a caller means.
constexpr size_t EXAMINED_BYTES = 64 * 1024;

bool endsWith(const char* text, const char* tail) {
    const size_t length = std::strlen(text), tailLength = std::strlen(tail);
    return length >= tailLength && std::strcmp(text + length - tailLength, tail) == 0;
}

// The kind the PEM block labelled `label` makes the file, or Unknown.
TrustFileContents::Kind kindOfBlock(const char* label, const char* header) {
    using Kind = TrustFileContents::Kind;
    if (std::strcmp(label, "ENCRYPTED PRIVATE KEY") == 0) return Kind::EncryptedPrivateKey;
    if (endsWith(label, "PRIVATE KEY"))
        return std::strstr(header, "ENCRYPTED") != nullptr ? Kind::EncryptedPrivateKey : Kind::PrivateKey;
    if (std::strcmp(label, "PUBLIC KEY") == 0) return Kind::PublicKey;
    if (std::strcmp(label, "RSA PUBLIC KEY") == 0) return Kind::Pkcs1PublicKey;
    if (std::strcmp(label, "CERTIFICATE") == 0 || std::strcmp(label, "X509 CERTIFICATE") == 0 ||
        std::strcmp(label, "TRUSTED CERTIFICATE") == 0)
        return Kind::Certificate;
    return Kind::Unknown;
}

std::string publicKeyType(const unsigned char* der, long length) {
    const unsigned char* p = der;
    EvpPkeyPtr key(d2i_PUBKEY_ex(nullptr, &p, length, libraryContext(), nullptr));
    const char* name = key ? EVP_PKEY_get0_type_name(key.get()) : nullptr;
    return name != nullptr ? name : "unreadable";
}

// The first block that tells what the file is: a private key outweighs
// anything else in it.
TrustFileContents blocksOf(const unsigned char* data, size_t size) {
    TrustFileContents found;
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        OpenSslText ownedName(name), ownedHeader(header);
        OpenSslBytes ownedData(data);
        const TrustFileContents::Kind kind = kindOfBlock(name, header != nullptr ? header : "");
        if (kind == TrustFileContents::Kind::Unknown || found.kind == TrustFileContents::Kind::PrivateKey) continue;
        if (found.kind == TrustFileContents::Kind::Unknown || kind == TrustFileContents::Kind::PrivateKey ||
            kind == TrustFileContents::Kind::EncryptedPrivateKey) {
            found.kind = kind;
            if (kind == TrustFileContents::Kind::PublicKey) found.keyType = publicKeyType(data, length);
        }
    }
    ERR_clear_error();
    return found;
}

// The kinds of block the file holds, and its certificates counted.
void noteBlocks(const unsigned char* data, size_t size, KeyFileDescription& out) {
    using Kind = TrustFileContents::Kind;
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long length = 0;
        if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) break;
        OpenSslText ownedName(name), ownedHeader(header);
        OpenSslBytes ownedData(der);
        switch (kindOfBlock(name, header != nullptr ? header : "")) {
            case Kind::PrivateKey: out.privateKey = true; break;
            case Kind::EncryptedPrivateKey: out.encryptedKey = true; break;
            case Kind::PublicKey: out.publicKey = true; break;
            case Kind::Pkcs1PublicKey: out.pkcs1PublicKey = true; break;
            case Kind::Certificate: ++out.certificates; break;
            default: break;
        }
    }
}

// The kind examineTrustFile gives the same bytes.
KeyFileKind kindOf(const unsigned char* data, size_t size) {
    using Kind = TrustFileContents::Kind;
    if (size == 0) return KeyFileKind::EMPTY;
    switch (blocksOf(data, size).kind) {
        case Kind::PrivateKey: return KeyFileKind::PRIVATE_KEY;
        case Kind::EncryptedPrivateKey: return KeyFileKind::ENCRYPTED_PRIVATE_KEY;
        case Kind::PublicKey: return KeyFileKind::PUBLIC_KEY;
        case Kind::Pkcs1PublicKey: return KeyFileKind::PKCS1_PUBLIC_KEY;
        case Kind::Certificate: return KeyFileKind::CERTIFICATE;
        default: return data[0] == 0x30 ? KeyFileKind::DER : KeyFileKind::NO_PEM;
    }
}

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

// The PKCS #1 form has no reader outside the deprecated RSA interface but
// the decoder framework.
EvpPkeyPtr pkcs1PublicKey(const unsigned char* data, size_t size) {
    EVP_PKEY* key = nullptr;
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY,
                                                    libraryContext(), nullptr));
    if (!ctx || OSSL_DECODER_from_data(ctx.get(), &data, &size) != 1) return EvpPkeyPtr();
    return EvpPkeyPtr(key);
}

// The key the file yields, and its first certificate.
EvpPkeyPtr keyOf(const unsigned char* data, size_t size, KeyFileDescription& d, X509Ptr& cert) {
    auto bio = [&] { return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size))); };
    EvpPkeyPtr key;
    if (d.privateKey) {
        BioPtr b = bio();
        key.reset(b ? PEM_read_bio_PrivateKey_ex(b.get(), nullptr, refusePassphrase, nullptr, libraryContext(), nullptr)
                    : nullptr);
        d.privateKeyRead = key != nullptr;
    }
    if (d.certificates > 0) {
        BioPtr b = bio();
        cert.reset(b ? PEM_read_bio_X509(b.get(), nullptr, refusePassphrase, nullptr) : nullptr);
    }
    if (!key && d.publicKey) {
        BioPtr b = bio();
        key.reset(b ? PEM_read_bio_PUBKEY_ex(b.get(), nullptr, refusePassphrase, nullptr, libraryContext(), nullptr)
                    : nullptr);
    }
    if (!key && d.pkcs1PublicKey) key = pkcs1PublicKey(data, size);
    if (!key && cert) key.reset(X509_get_pubkey(cert.get()));
    return key;
}

// The DER encoding `encode` (i2d_PUBKEY, i2d_X509) makes of `object`.
template <class Object, class Encode>
std::vector<unsigned char> derOf(Object* object, Encode encode) {
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    OpenSslBytes owned(der);
    return length > 0 ? std::vector<unsigned char>(der, der + length) : std::vector<unsigned char>();
}

std::string descriptionPhrase(const KeyFileDescription& d) {
    switch (d.kind) {
        case KeyFileKind::EMPTY: return "is empty";
        case KeyFileKind::PRIVATE_KEY: return "is a private key";
        case KeyFileKind::ENCRYPTED_PRIVATE_KEY: return "is an encrypted private key";
        case KeyFileKind::PUBLIC_KEY: return "holds " + withArticle(d.keyType.empty() ? "unreadable" : d.keyType) + " key";
        case KeyFileKind::PKCS1_PUBLIC_KEY: return "is an RSA public key in PKCS #1 form (BEGIN RSA PUBLIC KEY)";
        case KeyFileKind::CERTIFICATE: return "is a certificate";
        case KeyFileKind::DER: return "is DER (binary), not PEM";
        case KeyFileKind::NO_PEM: break;
    }
    return "holds no PEM block of use";
}

}  // namespace

KeyFileDescription describeKeyBytes(const unsigned char* data, size_t size) {
    KeyFileDescription d;
    noteBlocks(data, size, d);
    d.kind = kindOf(data, size);
    X509Ptr cert;
    EvpPkeyPtr key = keyOf(data, size, d, cert);
    if (key) {
        d.keyType = keyTypeName(key.get());
        d.keyBits = EVP_PKEY_get_bits(key.get());
        d.publicKeyDer = derOf(key.get(), i2d_PUBKEY);
        d.keySha256 = keySha256(key.get());
    }
    if (cert) d.firstCertificateDer = derOf(cert.get(), i2d_X509);
    d.phrase = descriptionPhrase(d);
    if (d.certificates > 0) d.foreignText = foreignCertificateText(data, size).value_or(std::string());
    ERR_clear_error();
    return d;
}

std::string withArticle(const std::string& type) {
    // Letters whose names start with a vowel sound: "an RSA", "an EC".
    const bool vowel = !type.empty() && std::strchr("AEFHILMNORSX", type[0]) != nullptr;
    return (vowel ? "an " : "a ") + type;
}

std::string TrustFileContents::phrase() const {
    switch (kind) {
        case Kind::Missing: return "cannot be opened as a regular file";
        case Kind::Empty: return "is empty";
        case Kind::PrivateKey: return "is a private key";
        case Kind::EncryptedPrivateKey: return "is an encrypted private key";
        case Kind::PublicKey: return "holds " + withArticle(keyType) + " key";
        case Kind::Pkcs1PublicKey: return "is an RSA public key in PKCS #1 form (BEGIN RSA PUBLIC KEY)";
        case Kind::Certificate: return "is a certificate";
        case Kind::Der: return "is DER (binary), not PEM";
        case Kind::NoPem:
        case Kind::Unknown: break;
    }
    return "holds no PEM block of use";
}

TrustFileContents examineTrustFile(FILE* f) {
    TrustFileContents contents;
    std::vector<unsigned char> bytes(EXAMINED_BYTES);
    if (f == nullptr || std::fseek(f, 0, SEEK_SET) != 0) return contents;
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    if (bytes.empty()) {
        contents.kind = TrustFileContents::Kind::Empty;
        return contents;
    }
    contents = blocksOf(bytes.data(), bytes.size());
    if (contents.kind == TrustFileContents::Kind::Unknown)
        contents.kind = bytes[0] == 0x30 ? TrustFileContents::Kind::Der : TrustFileContents::Kind::NoPem;
    return contents;
}

}  // namespace tessel

int describeKeyFileBytes(const unsigned char* data, size_t size, KeyFileDescription& out) {
    return tessel::withoutExceptions("describeKeyFileBytes", [&] {
        out = tessel::describeKeyBytes(data, size);
        return RC_OK;
    });
}

int certificateFactsOf(X509* cert, CertificateFacts& out) {
    return tessel::withoutExceptions("certificateFactsOf", [&] {
        if (cert == nullptr) {
            tessel::logError("tessel, certificateFactsOf, null argument.\n");
            return RC_OPEN_FAILED;
        }
        out = tessel::describeCertificate(cert);
        return RC_OK;
    });
}

std::string keyPhrase(const std::string& keyType) {
    try {
        return tessel::withArticle(keyType) + " key";
    } catch (...) {
        return std::string();
    }
}
