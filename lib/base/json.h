// JSON output in the system's one style: three-space indentation, one value
// per line, "<", ">", "&", U+2028 and U+2029 escaped inside strings.
//
//   nlohmann::ordered_json j = {{"client", "1.0"}, {"server", "unknown"}};
//   std::string text = EncodeJSON(j);   // "{\n   \"client\": ...}\n"
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Indented by three spaces and followed by one newline.
std::string EncodeJSON(const Json& value);
std::string EncodeJSON(const nlohmann::json& value);

// Replaces "<", ">", "&", U+2028, U+2029 in dumped JSON by their \u escapes.
// Safe on dumped text because these can only occur inside strings.
std::string EscapeHTMLInJSON(std::string dumped);

// Parses JSON text, turning the parser's exception into an error.
Result<Json> ParseJSON(std::string_view text);

}  // namespace base
