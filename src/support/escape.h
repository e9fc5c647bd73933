// Text from files and callers (file names, certificate names) reaches log
// lines, report sentences and terminals: what could start a line of its own
// or rewrite a screen is written as a C escape.
#ifndef TESSEL_SUPPORT_ESCAPE_H
#define TESSEL_SUPPORT_ESCAPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

// Decodes one UTF-8 sequence at the start of `s` (of `n` > 0 bytes).  Returns
// its length and sets `codePoint`, or returns 0 for a byte that does not
// begin a well-formed, shortest-form sequence.
size_t decodeUtf8(const unsigned char* s, size_t n, uint32_t& codePoint);

// Control characters become "\n", "\t", "\r" or "\x1b" (C0 and DEL), invalid
// UTF-8 bytes "\xNN", C1 controls and bidirectional formatting characters
// "\u{202e}".  Printable UTF-8 and the backslash stay, so that text without
// control bytes reads as it is, and escaping an escaped text changes nothing.
std::string escapedText(std::string_view text);

// The escaped form of `text` into `out`, NUL-terminated and cut to
// `capacity` bytes; returns the length of the whole escaped form.  Allocates
// nothing.
size_t escapeInto(std::string_view text, char* out, size_t capacity);

// The same in place, for a text that is usually clean: no copy then.
void escapeInPlace(std::string& text);

}  // namespace tessel

#endif
