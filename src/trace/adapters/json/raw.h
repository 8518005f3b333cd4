// JSON held as raw value texts, for rewriting transcript records in place:
// an object is a table from member name to the raw JSON text of its value,
// so that values a rewrite does not touch are never decoded, and a record
// that nothing changed keeps its exact bytes.
//
//   auto obj = json::DecodeRawObject(line);            // nullopt: not an object
//   std::string id = json::StringOr((*obj)["id"]);     // "" unless a JSON string
//   (*obj)["content"] = json::EncodeString("…", {.escape_html = true});
//   std::string out = json::EncodeRawObject(*obj, {.escape_html = true});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::trace::adapters::json {

// Member name (unescaped) → raw JSON text of the value; a repeated name
// keeps its last value.
using RawObject = std::map<std::string, std::string>;

struct WriteOptions {
  // "<", ">", "&", U+2028 and U+2029 inside strings as \u escapes.
  bool escape_html = false;
};

// Nesting deeper than base::kMaxJSONDepth, or anything but one JSON value
// with white space around it, is no value.
bool ValidRaw(std::string_view text);
// The raw text's members; nullopt unless it is a JSON object (null too).
std::optional<RawObject> DecodeRawObject(std::string_view text);
// The raw texts of a list's elements; nullopt unless it is a JSON list.
std::optional<std::vector<std::string>> DecodeRawArray(std::string_view text);
// The decoded text; nullopt unless the raw text is a JSON string.
std::optional<std::string> DecodeString(std::string_view raw);
// The decoded text, or "" when the raw text is not a JSON string.
std::string StringOr(std::string_view raw);
std::string StringOr(const RawObject& obj, const std::string& key);
// An integer written without fraction or exponent that fits 64 bits.
std::optional<int64_t> DecodeInt(std::string_view raw);
// Whether the raw text is the literal true.
bool IsTrue(std::string_view raw);
// Present and not null.
bool IsSet(const RawObject& obj, const std::string& key);
// The member `key`, else the last member equal to it under ASCII case
// folding, as the readers of fixed records match names; nullptr for none.
const std::string* FoldedMember(const RawObject& obj, std::string_view key);

// The raw text is empty (an absent value) or null.
bool IsNull(std::string_view raw);
// The member's raw value; nullptr when absent.
const std::string* Get(const RawObject& obj, const std::string& key);
// A text member of a fixed record, found as FoldedMember finds it: absent
// or null give "", another JSON type makes the record unreadable (false).
bool FixedText(const RawObject& obj, std::string_view key, std::string& into);
// The items of a raw list when every one is an object.
std::optional<std::vector<RawObject>> DecodeRawObjects(std::string_view raw);
std::string EncodeRawObjects(const std::vector<RawObject>& items, const WriteOptions& options);

// The raw text without white space between tokens; nullopt when it is no
// JSON value.
std::optional<std::string> CompactRaw(std::string_view raw, const WriteOptions& options);
// Both non-empty, both compact, equal compacted.
bool SameJSON(std::string_view a, std::string_view b);

std::string EncodeString(std::string_view text, const WriteOptions& options);
// Compact, members in byte order of their names, each value compacted (a
// value that is no JSON is written as null).
std::string EncodeRawObject(const RawObject& obj, const WriteOptions& options);
std::string EncodeRawArray(const std::vector<std::string>& items, const WriteOptions& options);

}  // namespace qb::trace::adapters::json
