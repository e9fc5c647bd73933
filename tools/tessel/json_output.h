// The tool's JSON documents: nlohmann's ordered_json, so that the keys stay in
// the order the reports list them from one release to the next.
#ifndef TESSEL_TOOL_JSON_OUTPUT_H
#define TESSEL_TOOL_JSON_OUTPUT_H

#include "outcome.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tool {

using Json = nlohmann::ordered_json;

// The value of every document's "schema" member.  It changes whenever a
// member is renamed, moved, removed or changes its type, so that a reader
// can tell which shape it holds; documents of the tool before it had no
// such member.
constexpr int kJsonSchema = 1;

// null for an empty optional.
template <class T>
Json jsonOrNull(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A JSON string literal holding only ASCII.  Everything beyond ASCII is a \u
// escape, so that text from a certificate cannot reorder or rewrite a
// terminal that shows the document.  A byte that is not part of well-formed
// UTF-8 (a file name is any bytes) becomes the lone surrogate U+DC80 + its
// value, "\udcff" for 0xff: the "surrogateescape" convention, which no
// well-formed text can hold, so the name's bytes can be recovered exactly
// (in python, name.encode("utf-8", "surrogateescape")).
std::string jsonString(std::string_view text);
// The document, indented two spaces, its strings written by jsonString.
std::string jsonText(const Json& doc);
// jsonText on standard output.
inline void printJson(const Json& doc) { printDocument(jsonText(doc)); }

}  // namespace tool

#endif
