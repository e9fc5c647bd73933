/*
 * Turns the text of a "pkcs11:" URI into a Uri, and a Uri's attributes back into short phrases for
 * error sentences. parseUri cuts the text at its first '?', splitAttributes breaks each half into
 * name and value, and setAttributes checks each name, refuses repeats, decodes the value and
 * stores it in its field. Splitting must come before decoding, so that an encoded separator such
 * as %3B stays inside its value. The faults found on the way go through malformed, which throws.
 * The tests for mistyped URIs and the redaction work on the raw text, so they also serve text that
 * parseUri would refuse.
 */
#include "uri.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "error.h"

namespace tessel::pkcs11 {

Pin::Pin(std::string text) : text_(std::move(text)) {}
Pin::~Pin() { wipe(); }
Pin::Pin(Pin&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
Pin& Pin::operator=(Pin&& other) noexcept {
    // Assigning a Pin to itself must leave it as it is: without this test the wipe() below would
    // erase the PIN before it could be moved.
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}
void Pin::wipe() {
    // The bytes are overwritten before clear(), which by itself only sets the length to 0 and
    // leaves them in the buffer. OPENSSL_cleanse is used because a plain memset on memory that is
    // not read again may be optimised away. An empty string has no first byte to point at, hence
    // the test.
    if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
    text_.clear();
}

namespace {

constexpr char SCHEME[] = "pkcs11:";
// sizeof counts the closing NUL, so this is 8 - 1 = 7, the offset at which parseUri starts reading
// attributes.
constexpr size_t SCHEME_LENGTH = sizeof SCHEME - 1;

[[noreturn]] void malformed(const std::string& why) {
    throw Error(Cause::MalformedUri, "malformed PKCS #11 URI: " + why);
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; percentDecode relies on the
// negative value to refuse a bad escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value is never quoted back in the sentence: it may be the PIN.
std::string percentDecode(const std::string& value, const std::string& name) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // A position past the end counts as a bad digit, so "%4" at the end of a value is refused
        // instead of read out of bounds.
        const int high = i + 1 < value.size() ? hexValue(value[i + 1]) : -1;
        const int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
        if (high < 0 || low < 0)
            malformed("the value of '" + name + "' has a '%' without two hexadecimal digits after it");
        // For "%2F" this is 2 * 16 + 15 = 47, the character '/'. The loop then skips the two
        // digits, so a decoded '%' is never taken for the start of another escape.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// With everyByte set, letters and digits are escaped too, which suits raw ids: the byte 0x01
// becomes "%01". The loop variable is unsigned so that a byte from 0x80 up gives a table index of
// 8 to 15 rather than a negative one.
std::string percentEncode(const std::string& bytes, bool everyByte) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!everyByte && (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

struct Attribute {
    std::string name, value;  // value still percent-encoded
};

// "a=1;b=2" split at `separator`; `where` names the component in sentences.
std::vector<Attribute> splitAttributes(const std::string& component, char separator, const char* where) {
    std::vector<Attribute> attributes;
    // An empty component means no attributes, not one empty attribute: "pkcs11:" alone parses, and
    // a URI without a query passes through here as well.
    if (component.empty()) return attributes;
    size_t start = 0, number = 1;
    while (true) {
        const size_t end = component.find(separator, start);
        const std::string piece = component.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t equals = piece.find('=');
        // Two separators in a row, or one at the end, give an empty piece: "token=a;" fails as
        // attribute 2. These sentences give the attribute's number and not its text, which may be
        // a PIN typed in the wrong place.
        if (piece.empty()) malformed(std::string(where) + " attribute " + std::to_string(number) + " is empty");
        if (equals == std::string::npos)
            malformed(std::string(where) + " attribute " + std::to_string(number) + " has no '=' (attributes are NAME=VALUE)");
        if (equals == 0) malformed(std::string(where) + " attribute " + std::to_string(number) + " has no name");
        // Only the first '=' divides name from value, so a value may hold further '=' characters.
        attributes.push_back({piece.substr(0, equals), piece.substr(equals + 1)});
        if (end == std::string::npos) break;
        start = end + 1;
        ++number;
    }
    return attributes;
}

ObjectType objectType(const std::string& value) {
    if (value == "private") return ObjectType::PrivateKey;
    if (value == "public") return ObjectType::PublicKey;
    if (value == "cert") return ObjectType::Certificate;
    malformed("type=" + percentEncode(value, false) + " is not one of private, public, cert");
}

// pin-source: "file:/p", "file:///p", "file://localhost/p" or a plain path.
std::string pinSourcePath(const std::string& value) {
    if (value.empty()) malformed("pin-source is empty");
    if (value[0] == '|') malformed("pin-source names a program, and tessel reads the PIN from a file only");
    // The prefix is matched in lower case only; a value without it is returned whole as a plain
    // path.
    if (value.compare(0, 5, "file:") != 0) return value;
    std::string rest = value.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        // The search starts after the "//", so the host is what lies before the next '/'. "///p"
        // has its slash at 2, an empty host and the path "/p"; "//localhost/p" has its slash at 11
        // and gives "/p" too. With no slash there is no path, and the test below refuses it.
        const size_t slash = rest.find('/', 2);
        const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && host != "localhost") malformed("pin-source names a file on another host");
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    if (rest.empty()) malformed("pin-source names no file");
    return rest;
}

constexpr const char* PATH_NAMES[] = {"token", "manufacturer", "serial", "model", "object", "id", "type"};
constexpr const char* QUERY_NAMES[] = {"module-path", "pin-source", "pin-value"};

template <size_t N>
bool isOneOf(const std::string& name, const char* const (&names)[N]) {
    for (const char* known : names)
        if (name == known) return true;
    return false;
}

// Before anything else names the attribute: a name in the query may be the
// PIN, typed where its value should have gone.
void requireKnownName(const std::string& name, bool query, size_t number) {
    // A path name may be quoted in the sentence, but a query name is given by its position only.
    if (query && !isOneOf(name, QUERY_NAMES))
        malformed("the token URI has an unknown query attribute (attribute " + std::to_string(number) +
                  " of the query is not one of module-path, pin-source, pin-value)");
    if (!query && !isOneOf(name, PATH_NAMES))
        malformed("the path attribute '" + name + "' is not one of token, manufacturer, serial, model, object, id, type");
}

// The last branch takes whatever is left as "type", which holds only because requireKnownName ran
// first. A name added to PATH_NAMES needs its own branch here, or its value would be read as an
// object type.
void setPathAttribute(Uri& uri, const std::string& name, std::string value) {
    if (name == "token") uri.token = std::move(value);
    else if (name == "manufacturer") uri.manufacturer = std::move(value);
    else if (name == "serial") uri.serial = std::move(value);
    else if (name == "model") uri.model = std::move(value);
    else if (name == "object") uri.object = std::move(value);
    else if (name == "id") uri.id = std::vector<unsigned char>(value.begin(), value.end());
    else uri.type = objectType(value);
}

void setQueryAttribute(Uri& uri, const std::string& name, std::string value) {
    if (name == "module-path") {
        if (value.empty()) malformed("module-path is empty");
        uri.modulePath = std::move(value);
    } else if (name == "pin-source") {
        uri.pinSource = pinSourcePath(value);
    } else {
        // What is left is pin-value, again by way of requireKnownName. An empty value is accepted
        // here and gives a Pin of size 0, while the other two query attributes refuse one.
        uri.pinValue.emplace(std::move(value));
    }
}

void setAttributes(Uri& uri, const std::vector<Attribute>& attributes, bool query, std::set<std::string>& seen) {
    size_t number = 0;
    for (const Attribute& a : attributes) {
        requireKnownName(a.name, query, ++number);
        // The name can be quoted here because the line above has already matched it against the
        // known ones.
        if (!seen.insert(a.name).second) malformed("the attribute '" + a.name + "' appears twice");
        std::string value = percentDecode(a.value, a.name);
        if (query) setQueryAttribute(uri, a.name, std::move(value));
        else setPathAttribute(uri, a.name, std::move(value));
    }
}

// Only the text is lowered, so `word` must be given in lower case. The length is tested before
// each character, so a text shorter than the word gives false.
bool startsWithIgnoringCase(const std::string& text, size_t at, const char* word) {
    for (size_t i = 0; word[i] != '\0'; ++i)
        if (at + i >= text.size() || std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    return true;
}

size_t findIgnoringCase(const std::string& text, const char* word) {
    for (size_t at = 0; at < text.size(); ++at)
        if (startsWithIgnoringCase(text, at, word)) return at;
    return std::string::npos;
}

}  // namespace

bool isPkcs11Uri(const std::string& text) { return startsWithIgnoringCase(text, 0, SCHEME); }

bool looksLikeMistypedUri(const std::string& text) {
    if (isPkcs11Uri(text)) return false;
    if (findIgnoringCase(text, "pin-value") != std::string::npos) return true;
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // White space is skipped for this test but not by isPkcs11Uri, so " pkcs11:token=a" is
    // reported as mistyped. In "pkcs11;token=a" the digits end at the ';', which makes it a
    // mistyped URI; "pkcs11.pem" stops at a '.', which does not.
    if (!startsWithIgnoringCase(text, at, "pkcs")) return false;
    at += 4;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    // "pkcs11.pem", "pkcs-keys/dev.key" and the like are file names.
    return at < text.size() && std::ispunct(static_cast<unsigned char>(text[at])) &&
           std::string("._-/+~").find(text[at]) == std::string::npos;
}

std::string redactedUri(const std::string& text) {
    // npos is the largest size_t, so min() picks whichever mark was found, and gives npos only
    // when both are missing. "pkcs11:token=a?pin-value=1" is cut at 14 and shown as
    // 'pkcs11:token=a'.
    const size_t end = std::min(text.find('?'), findIgnoringCase(text, "pin-value"));
    if (end == std::string::npos) return "'" + text + "'";
    return "'" + text.substr(0, end) + "' (the rest not shown: it may hold a PIN)";
}

Pin pinFromFileText(const std::string& text) {
    // One line: its end is no part of the PIN.
    return Pin(text.substr(0, text.find_first_of("\r\n")));
}

Uri parseUri(const std::string& text) {
    if (!isPkcs11Uri(text)) malformed("it does not start with \"pkcs11:\"");
    const std::string rest = text.substr(SCHEME_LENGTH);
    const size_t question = rest.find('?');
    // Without a '?' the position is npos and the path is the whole rest. Any later '?' stays in
    // the query.
    const std::string path = rest.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : rest.substr(question + 1);
    Uri uri;
    std::set<std::string> seen;
    setAttributes(uri, splitAttributes(path, ';', "path"), false, seen);
    setAttributes(uri, splitAttributes(query, '&', "query"), true, seen);
    // Tested after the whole query is stored, since the two may come in either order.
    if (uri.pinSource && uri.pinValue) malformed("it gives both pin-source and pin-value; give one");
    return uri;
}

std::string Uri::tokenSelector() const {
    std::string out;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"token", &token}, {"manufacturer", &manufacturer}, {"serial", &serial}, {"model", &model}};
    // The order is that of the table, not of the URI, and an attribute that is present but empty
    // still appears, as "token=".
    for (const auto& [name, value] : fields)
        if (*value) out += (out.empty() ? "" : ";") + std::string(name) + "=" + percentEncode(**value, false);
    return out.empty() ? "any token" : out;
}

std::string Uri::objectSelector() const {
    std::string out;
    if (object) out = "object=" + percentEncode(*object, false);
    // Each byte of the id is escaped, so 0x01 0xAB reads "id=%01%AB". The type is left out of the
    // phrase.
    if (id) out += (out.empty() ? "id=" : ";id=") + percentEncode(std::string(id->begin(), id->end()), true);
    return out.empty() ? "any label or id" : out;
}

}  // namespace tessel::pkcs11
