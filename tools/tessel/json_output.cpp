#include "json_output.h"

#include "support/escape.h"

#include <cstdio>

namespace tool {
namespace {

void appendUnit(std::string& out, unsigned unit) {
    char escape[16];  // "\\u" and up to eight hex digits, whatever the compiler assumes of `unit`
    std::snprintf(escape, sizeof escape, "\\u%04x", unit);
    out += escape;
}

void appendCodePoint(std::string& out, uint32_t cp) {
    switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (cp >= 0x20 && cp < 0x7f) {
        out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
        appendUnit(out, cp);
    } else {
        appendUnit(out, 0xd800 + ((cp - 0x10000) >> 10));
        appendUnit(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    }
}

void appendIndent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(2 * depth), ' ');
}

// nlohmann's own layout for dump(2), with the strings written here.
void appendValue(std::string& out, const Json& value, int depth) {
    if (value.is_string()) {
        out += jsonString(value.get_ref<const std::string&>());
    } else if (value.is_object() && !value.empty()) {
        out += '{';
        const char* separator = "";
        for (const auto& [key, member] : value.items()) {
            out += separator;
            appendIndent(out, depth + 1);
            out += jsonString(key) + ": ";
            appendValue(out, member, depth + 1);
            separator = ",";
        }
        appendIndent(out, depth);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += '[';
        const char* separator = "";
        for (const Json& element : value) {
            out += separator;
            appendIndent(out, depth + 1);
            appendValue(out, element, depth + 1);
            separator = ",";
        }
        appendIndent(out, depth);
        out += ']';
    } else {
        out += value.dump();  // numbers, booleans, null, {} and []
    }
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t length = tessel::decodeUtf8(s + i, text.size() - i, cp);
        if (length == 0) {
            appendUnit(out, 0xdc00 + s[i]);
            i += 1;
            continue;
        }
        appendCodePoint(out, cp);
        i += length;
    }
    return out + "\"";
}

std::string jsonText(const Json& doc) {
    std::string out;
    appendValue(out, doc, 0);
    return out;
}

}  // namespace tool
