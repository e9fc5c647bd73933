#include "support/escape.h"

#include <cstdio>

namespace tessel {
namespace {

bool isC1Control(uint32_t cp) { return cp >= 0x80 && cp <= 0x9f; }
bool isAsciiControl(uint32_t cp) { return cp < 0x20 || cp == 0x7f; }

// Characters that reorder the text around them on the screen.
bool isBidiFormatting(uint32_t cp) {
    return cp == 0x200e || cp == 0x200f || cp == 0x061c || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// Hands every piece of the escaped form of `text` to `emit(data, length)`,
// in order; nothing is allocated here.
template <class Emit>
void escapeTo(std::string_view text, Emit&& emit) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    char escape[16];
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = decodeUtf8(s + i, text.size() - i, cp);
        if (len == 0 || isAsciiControl(cp)) {
            const unsigned char b = s[i];
            if (b == '\n' || b == '\t' || b == '\r') {
                const char named[2] = {'\\', b == '\n' ? 'n' : b == '\t' ? 't' : 'r'};
                emit(named, 2);
            } else {
                emit(escape, static_cast<size_t>(std::snprintf(escape, sizeof escape, "\\x%02x", b)));
            }
            i += 1;
            continue;
        }
        if (isC1Control(cp) || isBidiFormatting(cp))
            emit(escape, static_cast<size_t>(std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(cp))));
        else
            emit(text.data() + i, len);
        i += len;
    }
}

// The length of the clean run at the start of `text`: what needs no escape.
size_t cleanPrefix(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const size_t len = decodeUtf8(s + i, text.size() - i, cp);
        if (len == 0 || isAsciiControl(cp) || isC1Control(cp) || isBidiFormatting(cp)) break;
        i += len;
    }
    return i;
}

}  // namespace

size_t decodeUtf8(const unsigned char* s, size_t n, uint32_t& codePoint) {
    const unsigned char b = s[0];
    if (b < 0x80) {
        codePoint = b;
        return 1;
    }
    size_t len;
    uint32_t cp;
    uint32_t least;
    if ((b & 0xe0) == 0xc0) {
        len = 2, cp = b & 0x1f, least = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        len = 3, cp = b & 0x0f, least = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        len = 4, cp = b & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    codePoint = cp;
    return len;
}

std::string escapedText(std::string_view text) {
    std::string out;
    escapeTo(text, [&](const char* data, size_t length) { out.append(data, length); });
    return out;
}

size_t escapeInto(std::string_view text, char* out, size_t capacity) {
    size_t needed = 0;
    escapeTo(text, [&](const char* data, size_t length) {
        for (size_t i = 0; i < length; ++i, ++needed)
            if (needed + 1 < capacity) out[needed] = data[i];
    });
    if (capacity > 0) out[needed < capacity ? needed : capacity - 1] = '\0';
    return needed;
}

void escapeInPlace(std::string& text) {
    if (cleanPrefix(text) == text.size()) return;
    text = escapedText(text);
}

}  // namespace tessel
