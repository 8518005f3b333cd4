// JSON text and nlohmann::json to and from Rego values.
//
// The text reader keeps numbers exact (big integers, long decimals) and is
// the fast way in for large inputs; the nlohmann conversions serve hosts that
// already hold a parsed document.
//
//   base::Result<rego::Value> v = rego::ParseJson(R"({"a": [1, 2.50]})");
//   nlohmann::json j = rego::ToJson(*v);
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"
#include "rego/value.h"

namespace rego {

// One JSON value; trailing text other than white space is an error unless
// `allow_trailing`, in which case only the first value is read.
base::Result<Value> ParseJson(std::string_view text, bool allow_trailing = false);

Value FromJson(const nlohmann::json& j);
Value FromJson(const nlohmann::ordered_json& j);
// Sets become arrays; non-string object keys their Rego text. Strings that
// are not valid UTF-8 (base64.decode can make them) have each invalid byte
// replaced by U+FFFD, so the tree always prints.
nlohmann::json ToJson(const Value& v);

// `s` with every byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD.
std::string CoerceUtf8(std::string_view s);

// Appends UTF-8 for a code point.
void AppendUtf8(uint32_t cp, std::string* out);

}  // namespace rego
