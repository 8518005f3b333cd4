// JSON output in the system's one style: three-space indentation, one value
// per line, "<", ">", "&", U+2028 and U+2029 escaped inside strings.
//
//   nlohmann::ordered_json j = {{"client", "1.0"}, {"server", "unknown"}};
//   std::string text = EncodeJSON(j);   // "{\n   \"client\": ...}\n"
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Indented by three spaces and followed by one newline.
std::string EncodeJSON(const Json& value);
std::string EncodeJSON(const nlohmann::json& value);

// Replaces "<", ">", "&", U+2028, U+2029 in dumped JSON by their \u escapes.
// Safe on dumped text because these can only occur inside strings.
std::string EscapeHTMLInJSON(std::string dumped);

// The deepest nesting of arrays and objects any reader of outside JSON
// accepts. Parsed trees are walked recursively (writers, converters), so a
// bound keeps hostile input from exhausting the stack.
inline constexpr int kMaxJSONDepth = 1000;

// Fails with "JSON document exceeds the maximum nesting depth of N" when the
// text nests arrays and objects deeper than `max_depth`. Scans without
// parsing (strings are skipped), so it is cheap to run before a parser.
Status CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);

// Parses JSON text, turning the parser's exception into an error; text
// nested deeper than kMaxJSONDepth is refused before parsing.
Result<Json> ParseJSON(std::string_view text);

}  // namespace base
