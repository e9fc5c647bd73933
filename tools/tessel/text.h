// Text taken from a file (certificate names, the magic bytes) and the paths
// the user gave reach a terminal: what could rewrite the screen is escaped.
#ifndef TESSEL_TOOL_TEXT_H
#define TESSEL_TOOL_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tool {

// Decodes one UTF-8 sequence at the start of `s` (of `n` > 0 bytes).  Returns
// its length and sets `codePoint`, or returns 0 for a byte that does not
// begin a well-formed, shortest-form sequence.
size_t decodeUtf8(const unsigned char* s, size_t n, uint32_t& codePoint);

// For a terminal: control characters (C0, DEL, C1), invalid UTF-8 bytes and
// the bidirectional formatting characters become \xNN or \u{NNNN}.
// Well-formed printable UTF-8 is kept, and so is a backslash: certificate
// names arrive in RFC 2253 form, which already writes a literal backslash
// as "\\", so an escape made here cannot be mistaken for name text.
std::string escapeForTerminal(std::string_view text);

}  // namespace tool

#endif
