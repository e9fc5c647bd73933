// What went wrong in a token operation: the cause, for callers that pick an
// exit status by it, and one sentence that names it for the person at the
// terminal.  No sentence ever holds a PIN.
#ifndef TESSEL_PKCS11_ERROR_H
#define TESSEL_PKCS11_ERROR_H

#include <stdexcept>
#include <string>

namespace tessel::pkcs11 {

enum class Cause {
    MalformedUri,      // the text is no PKCS #11 URI tessel understands
    ModuleNotLoaded,   // no module named, or it cannot be loaded or started
    NoToken,           // no token (or more than one) matches the URI
    PinMissing,        // the token needs a PIN and none was given
    PinUnreadable,     // the pin-source file cannot be read
    PinRejected,       // C_Login failed; the token's own code is named
    NoObject,          // no object (or more than one) matches the URI
    NotRsaSigningKey,  // the key is not RSA, may not sign, or its public half is unreadable
    NotCertificate,    // the certificate object holds no X.509 certificate
    TokenFailure,      // any other call the token refused
};

class Error : public std::runtime_error {
public:
    Error(Cause cause, const std::string& sentence) : std::runtime_error(sentence), cause_(cause) {}
    Cause cause() const { return cause_; }

private:
    Cause cause_;
};

}  // namespace tessel::pkcs11

#endif
