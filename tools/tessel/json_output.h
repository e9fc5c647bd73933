// The tool's JSON documents: nlohmann's ordered_json, so that the keys stay in
// the order the reports list them from one release to the next.
#ifndef TESSEL_TOOL_JSON_OUTPUT_H
#define TESSEL_TOOL_JSON_OUTPUT_H

#include "outcome.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace tool {

using Json = nlohmann::ordered_json;

// null for an empty optional.
template <class T>
Json jsonOrNull(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Indented two spaces.  Everything beyond ASCII is written as \u escapes, so
// a name from a certificate cannot reorder or rewrite a terminal that shows
// the document; invalid UTF-8 becomes U+FFFD instead of ending the program.
inline void printJson(const Json& doc) {
    printDocument(doc.dump(2, ' ', true, Json::error_handler_t::replace));
}

}  // namespace tool

#endif
