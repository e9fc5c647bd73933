#include "crypto/trust_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <vector>

#include "crypto/library_context.h"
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
TrustFileContents blocksOf(const std::vector<unsigned char>& bytes) {
    TrustFileContents found;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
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

}  // namespace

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
    contents = blocksOf(bytes);
    if (contents.kind == TrustFileContents::Kind::Unknown)
        contents.kind = bytes[0] == 0x30 ? TrustFileContents::Kind::Der : TrustFileContents::Kind::NoPem;
    return contents;
}

}  // namespace tessel
