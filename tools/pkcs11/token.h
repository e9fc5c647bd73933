// Keys and certificates held in a PKCS #11 token, for signing containers
// whose key never leaves the token.
//
// The module is loaded at run time, through p11-kit, from the URI's
// module-path, or else from TESSEL_PKCS11_MODULE (a relative path is taken
// from the working directory, a bare file name from p11-kit's module
// directory), or else, as p11-kit's proxy module would, the one module
// registered with p11-kit that has a token the URI matches.  The PIN
// comes from the URI's pin-source or pin-value, or else from
// TESSEL_PKCS11_PIN, or else from the PinPrompt a program sets; it is handed to C_Login and to
// nothing else, and a login is attempted once: a token locks after a few
// wrong PINs, so a refused PIN is reported, never retried.
//
// Every failure throws Error with its cause and one sentence (no PIN in it).
// One thread at a time per object.
#ifndef TESSEL_PKCS11_TOKEN_H
#define TESSEL_PKCS11_TOKEN_H

#include <memory>
#include <optional>
#include <string>

#include "support/owned.h"
#include "tessel.h"
#include "uri.h"

namespace tessel::pkcs11 {

constexpr const char* MODULE_VARIABLE = "TESSEL_PKCS11_MODULE";
constexpr const char* PIN_VARIABLE = "TESSEL_PKCS11_PIN";

class Session;

// Asks for the PIN of `tokenName` ("the token 'release'") when a token
// needs one and neither the URI nor the environment gives it: a PIN, or
// nothing when there is nobody to ask.  None is set until a program sets
// one: a missing PIN is then refused.
using PinPrompt = std::optional<Pin> (*)(const std::string& tokenName);
void setPinPrompt(PinPrompt prompt);

// An RSA signing key in a token, logged in and ready to sign.  Holds the
// module, its initialisation, the session and the login until it goes.
class TokenKey {
public:
    // Loads the module, finds the token, logs in, finds the private key the
    // URI names (type absent or private) and reads its public half.
    explicit TokenKey(const Uri& uri);
    ~TokenKey();
    TokenKey(const TokenKey&) = delete;
    TokenKey& operator=(const TokenKey&) = delete;

    // The key's public half (CKA_MODULUS, CKA_PUBLIC_EXPONENT), owned here.
    EVP_PKEY* publicKey() const { return publicKey_.get(); }
    // A Signer for DigitalSign: CKM_RSA_PKCS over the SHA-1 DigestInfo.  It
    // refers to this object, which must outlive its use.
    Signer signer();
    // Why the signer's last call failed ("" when it did not).
    const std::string& lastError() const { return lastError_; }

private:
    static int signDigest(void* context, const unsigned char* digest, uint32_t digestLength, unsigned char* sig,
                          uint32_t capacity);
    int sign(const unsigned char* digest, uint32_t digestLength, unsigned char* sig, uint32_t capacity);

    std::unique_ptr<Session> session_;
    unsigned long handle_ = 0;  // CK_OBJECT_HANDLE
    std::string name_;          // "object=fw-signing in the token 'release'"
    EvpPkeyPtr publicKey_;
    std::string lastError_;
};

// The X.509 certificate object the URI names (type absent or cert).  Logs in
// only when the token wants a login and a PIN is given; a public certificate
// object needs none.
X509Ptr readCertificate(const Uri& uri);
// The same certificate as PEM text, as the certificate layout embeds it.
std::string readCertificatePem(const Uri& uri);

}  // namespace tessel::pkcs11

#endif
