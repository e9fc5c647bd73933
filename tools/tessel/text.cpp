/*
 * Makes arbitrary bytes printable on a terminal. escapeForTerminal walks its input one UTF-8
 * sequence at a time, and decodeUtf8 tells it how far to step. A length of 0 makes it escape a
 * single byte and try again at the next one, so the loop moves forward on malformed input too.
 */
#include "text.h"

#include <cstdio>

namespace tool {
namespace {

bool isControl(uint32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

// Characters that reorder the text around them on the screen.
bool isBidiFormatting(uint32_t cp) {
    return cp == 0x200e || cp == 0x200f || cp == 0x061c || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string hexByte(unsigned char b) {
    char out[8];
    std::snprintf(out, sizeof out, "\\x%02x", b);
    return out;
}

}  // namespace

size_t decodeUtf8(const unsigned char* s, size_t n, uint32_t& codePoint) {
    unsigned char b = s[0];
    if (b < 0x80) {
        codePoint = b;
        return 1;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((b & 0xe0) == 0xc0) {
        len = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        len = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    // The bytes c0 af decode to 0x2f, below the two-byte minimum of 0x80, so this overlong slash
    // is refused, as are surrogates and values above 0x10ffff.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    codePoint = cp;
    return len;
}

std::string escapeForTerminal(std::string_view text) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t len = decodeUtf8(s + i, n - i, cp);
        if (len == 0) {
            out += hexByte(s[i]);
            i += 1;
            continue;
        }
        if (cp < 0x80 && isControl(cp)) {
            out += hexByte(static_cast<unsigned char>(cp));
        } else if (isControl(cp) || isBidiFormatting(cp)) {
            char u[16];
            std::snprintf(u, sizeof u, "\\u{%04x}", static_cast<unsigned>(cp));
            out += u;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace tool
