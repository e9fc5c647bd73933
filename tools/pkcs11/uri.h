// PKCS #11 URIs (RFC 7512) as tessel takes them for -k and -c:
//   pkcs11:token=release;object=fw-signing;type=private?module-path=/m.so&pin-source=file:/p
// Path attributes: token, manufacturer, serial, model, object, id, type
// (private, public or cert).  Query attributes: module-path, pin-source (a
// file: URI or a plain path), pin-value.  Values are percent-decoded.  Any
// other attribute, a repeated one, or a broken percent-encoding is refused:
// a signing tool that ignored an attribute would pick another key than the
// one its user named.
#ifndef TESSEL_PKCS11_URI_H
#define TESSEL_PKCS11_URI_H

#include <optional>
#include <string>
#include <vector>

namespace tessel::pkcs11 {

// A PIN: wiped when it goes, never copied, and with no way to print it.
class Pin {
public:
    Pin() = default;
    explicit Pin(std::string text);
    ~Pin();
    Pin(Pin&& other) noexcept;
    Pin& operator=(Pin&& other) noexcept;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    const char* data() const { return text_.data(); }
    size_t size() const { return text_.size(); }

private:
    void wipe();
    std::string text_;
};

enum class ObjectType { Any, PrivateKey, PublicKey, Certificate };

struct Uri {
    // Token attributes, compared with the blank-padded fields of CK_TOKEN_INFO.
    std::optional<std::string> token, manufacturer, serial, model;
    // Object attributes: CKA_LABEL, CKA_ID (raw bytes) and the object class.
    std::optional<std::string> object;
    std::optional<std::vector<unsigned char>> id;
    ObjectType type = ObjectType::Any;
    // Query attributes.
    std::optional<std::string> modulePath;
    std::optional<std::string> pinSource;  // a file path, its file: prefix removed
    std::optional<Pin> pinValue;

    // The token attributes as "token=release;serial=42" (percent-encoded
    // again), or "any token" when there are none: for error sentences, which
    // must never quote the whole URI since it may hold a PIN.
    std::string tokenSelector() const;
    // The same for the object attributes ("object=fw-signing;id=%01").
    std::string objectSelector() const;
};

// True when `text` starts with the scheme "pkcs11:" (in any case).
bool isPkcs11Uri(const std::string& text);
// True when `text` is no PKCS #11 URI but was surely meant as one: it holds
// "pin-value", or starts (after white space) with "pkcs", maybe digits, and
// punctuation such as ':' or ';' ("pkcs11;token=...", "pkcs:...").
bool looksLikeMistypedUri(const std::string& text);
// `text` quoted for a sentence up to its query or its first "pin-value",
// whichever comes first, and a note that the rest is not shown: the one way
// any text given as a token URI is shown.
std::string redactedUri(const std::string& text);

// The PIN of a PIN file's text: its first line.
Pin pinFromFileText(const std::string& text);

// Parses `text`; throws Error(Cause::MalformedUri) naming the fault.
Uri parseUri(const std::string& text);

}  // namespace tessel::pkcs11

#endif
