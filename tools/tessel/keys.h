// Keys and certificates as the user hands them over: what a file holds, the
// checks made before signing, and fingerprints.  Every refusal names the
// file and says what it holds instead of what was expected.
#ifndef TESSEL_TOOL_KEYS_H
#define TESSEL_TOOL_KEYS_H

#include "input_files.h"
#include "ossl.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessel::pkcs11 {
class TokenKey;
}

namespace tool {

// The PEM blocks found in a small file, as the library describes them, and
// the public key and first certificate they give.
struct KeyFile {
    std::string path;
    bool der = false;             // no PEM block, and the bytes start like DER
    bool privateKey = false;      // a private-key block that is not encrypted
    bool encryptedKey = false;    // an encrypted private-key block
    bool publicKey = false;       // "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo)
    bool pkcs1PublicKey = false;  // "BEGIN RSA PUBLIC KEY"
    bool certificate = false;
    int certificates = 0;         // certificate blocks, in the file's order
    bool privateKeyRead = false;  // the private key block could be read
    std::string foreignText;      // what a certificate file holds besides certificates
    PkeyPtr key;        // the public half of the private key, else the public key, else the certificate's key
    X509Ptr firstCertificate;
    bool holdsPrivateKey() const { return privateKey || encryptedKey; }
};

// Reads the file and looks at its blocks.  Never prompts for a pass phrase.
// Throws ToolError with the role's statuses when it is no regular file,
// cannot be read or is larger than any key file (kLargestKeyFile).
KeyFile examineKeyFile(const InputRole& role, const std::string& path);
// "the CA certificate" or "the public key", the file -C or -p names.
InputRole trustFileRole(bool certificateLayout, int status);

// "RSA", "EC", ... for a key.
std::string keyTypeOf(const EVP_PKEY* key);
bool isRsa(const EVP_PKEY* key);
// "an EC key", "an RSA key".
std::string keyTypePhrase(const EVP_PKEY* key);

// -k: an unencrypted PEM RSA private key.  Throws ToolError(RC_SIGN_FAILED).
PkeyPtr requireSigningKey(const std::string& path);

// True when -k or -c names an object in a PKCS #11 token.
bool namesTokenObject(const std::string& given);
// The URI as messages and reports show it: its token and object attributes
// only, since its query may hold a PIN.
std::string shownTokenObject(const std::string& uri);
// Refuses (RC_SIGN_FAILED) what `option` gives when it was meant as a token
// URI but is none: taken for a file name, it would be quoted whole, PIN and
// all, in the sentence for a missing file.
void refuseMistypedTokenUri(const std::string& option, const std::string& given);

// The key -k names: a PEM file, or an RSA private key in a PKCS #11 token,
// logged in and ready to sign.
struct SigningKey {
    SigningKey();
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    std::string shown;  // the path, or shownTokenObject of the URI
    PkeyPtr file;
    std::unique_ptr<tessel::pkcs11::TokenKey> token;
    // The private key of a file, the public half of a token key.
    EVP_PKEY* key() const;
};
// Throws ToolError(RC_SIGN_FAILED), token failures in the token's words.
SigningKey requireSigningKeyOrToken(const std::string& given);
// Why the token's signer failed, for the library's RC_SIGN_FAILED.
std::string tokenSignerProblem(const SigningKey& key);

// -c: a PEM X.509 certificate holding no private key, valid now, and for
// type dev, certifying `signingKey` (unless it is null: not known yet).  Warns
// when it expires within 30 days.  Throws ToolError.  With `embedded`, the
// bytes checked (the ones to embed) go there; with `certificates`, how many
// certificate blocks the file holds.
X509Ptr requireDeveloperCertificate(const std::string& path, const EVP_PKEY* signingKey, bool devType,
                                    std::vector<unsigned char>* embedded = nullptr, int* certificates = nullptr);
// --intermediate: a file of PEM certificates under the rules of -c, whose
// bytes follow the developer certificate in the slot.  Throws ToolError.
std::vector<unsigned char> requireIntermediateFile(const std::string& path);
// The same checks for a certificate object in a token (-c pkcs11:...); its
// PEM text, as the package embeds it, goes to `pem`.
X509Ptr requireTokenCertificate(const std::string& uri, const EVP_PKEY* signingKey, bool devType, std::string& pem);

// The CA certificate at `path` (the first certificate in the PEM file).
// Throws ToolError(status) naming what the file holds instead.
X509Ptr requireCaCertificate(const std::string& path, int status);

// Why `cert` (named `label` in the sentence) does not chain to `ca` (read
// from `caPath`), in one sentence; nothing when it does.
std::optional<std::string> chainProblem(X509* cert, const std::string& label, X509* ca, const std::string& caPath);

// Lower-case hex SHA-256 of the key's DER SubjectPublicKeyInfo.
std::string keyFingerprint(const EVP_PKEY* key);
// The library's facts of a certificate: names, serial, validity, key and
// fingerprints.
CertificateFacts factsOf(const X509* cert);
// The public half of `key`, as PEM "PUBLIC KEY".
std::string publicKeyPem(const EVP_PKEY* key);

}  // namespace tool

#endif
