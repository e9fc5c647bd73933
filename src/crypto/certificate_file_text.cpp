#include "crypto/certificate_file_text.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "support/owned.h"

namespace tessel {
namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";
// Longer than any word openssl prints alone on a line ("Validity"), shorter
// than one line of a base64 body.
constexpr size_t kLongestBareBase64 = 48;

// The caller's bytes, read in place.
struct ByteView {
    const unsigned char* data;
    size_t length;
    size_t size() const { return length; }
    unsigned char operator[](size_t at) const { return data[at]; }
};

std::string lineText(size_t line) { return "line " + std::to_string(line); }

// The length of the UTF-8 sequence at `at`, or 0 when it is none or is a
// control character other than tab and line ends.
size_t textCharacter(const ByteView& b, size_t at) {
    const unsigned char c = b[at];
    if (c < 0x80) return (c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    const size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (length == 0 || at + length > b.size()) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((b[at + i] & 0xc0) != 0x80) return 0;
    return length;
}

// A byte order mark, or bytes that are not text (DER, say).
std::optional<std::string> nonText(const ByteView& b) {
    size_t line = 1;
    for (size_t at = 0; at < b.size();) {
        if (b.size() - at >= 3 && b[at] == 0xef && b[at + 1] == 0xbb && b[at + 2] == 0xbf)
            return "a UTF-8 byte order mark on " + lineText(line);
        const size_t length = textCharacter(b, at);
        if (length == 0) return "binary (non-text) bytes on " + lineText(line);
        if (b[at] == '\n') ++line;
        at += length;
    }
    return std::nullopt;
}

std::string lowerWithoutBlanks(const std::string& line) {
    std::string out;
    for (unsigned char c : line)
        if (c != ' ' && c != '\t') out += static_cast<char>(std::tolower(c));
    return out;
}

// Armour in any spelling: indented, in lower case, with more spaces or
// another label (PGP's).
bool looksLikeArmour(const std::string& line) {
    const std::string squeezed = lowerWithoutBlanks(line);
    return squeezed.find("--begin") != std::string::npos || squeezed.find("--end") != std::string::npos;
}

bool isBase64(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/' || c == '=';
    });
}

std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

// True when the block's body is exactly one DER X.509 certificate.
bool isOneCertificate(const std::string& body) {
    const std::string pem = std::string(kBegin) + "\n" + body + kEnd + "\n";
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
    OpenSslText ownedName(name), ownedHeader(header);
    OpenSslBytes ownedData(data);
    const unsigned char* p = data;
    X509Ptr cert(read ? d2i_X509(nullptr, &p, len) : nullptr);
    ERR_clear_error();
    return cert && p == data + len;
}

// Walks the lines: certificate blocks, and text between them.
class LineWalk {
public:
    std::optional<std::string> take(const std::string& line, size_t number) {
        if (line == kBegin) return begin(number);
        if (line == kEnd) return end(number);
        if (looksLikeArmour(line)) {
            const bool privateKey = lowerWithoutBlanks(line).find("private") != std::string::npos;
            return std::string("PEM armour ") + (privateKey ? "of what looks like a private key" : "other than a certificate's") +
                   " on " + lineText(number);
        }
        return blockStart_ ? bodyLine(line, number) : textLine(line, number);
    }

    std::optional<std::string> finish() const {
        if (blockStart_) return "a certificate block that never ends (from " + lineText(blockStart_) + ")";
        return std::nullopt;
    }

private:
    std::optional<std::string> begin(size_t number) {
        if (blockStart_) return "a certificate block that starts inside another on " + lineText(number);
        blockStart_ = number;
        body_.clear();
        return std::nullopt;
    }

    std::optional<std::string> end(size_t number) {
        if (!blockStart_) return "the end of a certificate block that never began on " + lineText(number);
        if (!isOneCertificate(body_))
            return "a certificate block that is not one X.509 certificate (lines " + std::to_string(blockStart_) + "-" +
                   std::to_string(number) + ")";
        blockStart_ = 0;
        return std::nullopt;
    }

    std::optional<std::string> bodyLine(const std::string& line, size_t number) {
        if (!isBase64(line)) return "a certificate block with a line that is not base64 on " + lineText(number);
        body_ += line + "\n";
        return std::nullopt;
    }

    // Text from openssl never holds long bare base64; a key's body does.
    std::optional<std::string> textLine(const std::string& line, size_t number) {
        const std::string t = trimmed(line);
        bareRun_ = isBase64(t) ? bareRun_ + t.size() : 0;
        if (bareRun_ >= kLongestBareBase64)
            return "bare base64 outside any certificate block on " + lineText(number);
        return std::nullopt;
    }

    size_t blockStart_ = 0;  // the line of the open block's BEGIN, 0 outside one
    std::string body_;
    size_t bareRun_ = 0;  // base64 characters of the lines of bare base64 just seen
};

}  // namespace

std::optional<std::string> foreignCertificateText(const unsigned char* data, size_t size) {
    if (auto problem = nonText(ByteView{data, size})) return problem;
    const std::string text(reinterpret_cast<const char*>(data), size);
    LineWalk walk;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto problem = walk.take(line, ++number)) return problem;
        start = end + 1;
    }
    return walk.finish();
}

}  // namespace tessel
