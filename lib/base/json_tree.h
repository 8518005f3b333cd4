// A JSON tree that writes back what it read: numbers keep their literal text
// (1.50 stays 1.50, integers past 64 bits keep every digit), object keys are
// kept sorted by bytes, and the encoder writes Go-style JSON (two-space
// indentation or compact, "<", ">" and "&" left as they are).
//
//   base::JsonTree doc = TRY(base::ParseJsonTree(text, {.reject_duplicate_keys = true}));
//   std::string out = base::EncodeJsonTree(doc);          // compact
//   std::string scan = base::EncodeJsonTree(doc, 2);      // one value per line
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace base {

struct JsonTree;
using JsonArray = std::vector<JsonTree>;
using JsonObject = std::map<std::string, JsonTree>;  // byte order of keys

// A number as written in the source.
struct JsonNumber {
  std::string text;
  bool operator==(const JsonNumber&) const = default;
};

struct JsonTree {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> value;

  JsonTree() : value(nullptr) {}
  JsonTree(std::string s) : value(std::move(s)) {}
  JsonTree(JsonObject o) : value(std::move(o)) {}
  JsonTree(JsonArray a) : value(std::move(a)) {}

  bool IsString() const { return std::holds_alternative<std::string>(value); }
  bool IsObject() const { return std::holds_alternative<JsonObject>(value); }
  bool IsArray() const { return std::holds_alternative<JsonArray>(value); }
  std::string* String() { return std::get_if<std::string>(&value); }
  const std::string* String() const { return std::get_if<std::string>(&value); }
  JsonObject* Object() { return std::get_if<JsonObject>(&value); }
  const JsonObject* Object() const { return std::get_if<JsonObject>(&value); }
  JsonArray* Array() { return std::get_if<JsonArray>(&value); }
  const JsonArray* Array() const { return std::get_if<JsonArray>(&value); }
  bool operator==(const JsonTree&) const = default;
};

// Why a parse failed; the payload of every error of ParseJsonTree.
struct JsonTreeError {
  enum class Kind { kSyntax, kDuplicateKey, kTrailingContent };
  Kind kind;
  std::string key;  // the repeated key (unescaped) for kDuplicateKey
};

struct JsonTreeOptions {
  // Fails on the first key that repeats within one object (keys compared
  // after unescaping, exactly) instead of keeping the last value.
  bool reject_duplicate_keys = false;
};

// Nesting deeper than this fails as a syntax error ("exceeded max depth").
inline constexpr int kJsonTreeMaxDepth = 10000;

// Parses exactly one JSON value surrounded by optional white space. Strings
// must be valid UTF-8.
Result<JsonTree> ParseJsonTree(std::string_view text, JsonTreeOptions options = {});

// indent 0: compact; otherwise that many spaces per level, one member or
// element per line. No final line feed.
std::string EncodeJsonTree(const JsonTree& value, int indent = 0);

// The string escaping of EncodeJsonTree, for AppendJsonString: \b and \f
// as \u0008 and \u000c, U+2028 and U+2029 escaped, other bytes above 0x7f
// as they are.
inline constexpr JsonStringOptions kJsonTreeStrings{.short_escapes = false,
                                                    .escape_line_separators = true};

}  // namespace base
