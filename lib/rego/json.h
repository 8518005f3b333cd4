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

struct JsonReadOptions {
  // Read only the first value; what follows it is not looked at.
  bool allow_trailing = false;
  // The grammar as strict readers have it: strings must be well-formed
  // UTF-8, \u escapes of surrogates must pair, numbers have no leading
  // zeros and fit a double, and a UTF-8 byte-order mark is skipped.
  // Otherwise invalid UTF-8 is kept and unpaired surrogates become U+FFFD.
  bool strict = false;
  // When set, at most this many arrays and objects nest ("JSON document
  // exceeds the maximum nesting depth of N"); otherwise values nest 1000 deep.
  int max_depth = 0;
  // Set to true when some object repeats a member name (the last one is
  // kept), for callers whose other readers treat repeats differently.
  bool* repeated_keys = nullptr;
};
base::Result<Value> ParseJson(std::string_view text, const JsonReadOptions& options);

namespace detail {
// ParseJson on `parts` threads whatever the text's size, as a big text is
// read when the process may use several processors; for tests and fuzzing,
// which compare it with the one-thread reader.
base::Result<Value> ParseJsonSpread(std::string_view text, const JsonReadOptions& options,
                                    int parts);
}  // namespace detail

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
