// Reading a JSON text that is already in the evidence encoder's form
// (session::IsEncoderText: no white space, only the encoder's escapes,
// valid UTF-8, integers only, no key twice in one object) where it lies:
// members and elements are spans of the text, and only what a reader asks
// for is decoded. Each span is itself the encoder's text of its value, so
// a writer can copy it instead of encoding the value again. Nothing here
// checks the form: on another text the spans are unspecified, but they
// never reach past the text.
//
//   json::CompactMembers members(line);            // line: "{...}" in the encoder's form
//   for (std::string_view key, value; members.Next(key, value);)
//     if (key == "type") type = json::CompactString(value);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::trace::adapters::json {

// The end of the value that starts at `at`.
size_t CompactValueEnd(std::string_view text, size_t at);

// The members of an object text, in their order: each key as the body of
// its string (quotes off, escapes kept) and each value as its text.
class CompactMembers {
 public:
  explicit CompactMembers(std::string_view object);
  bool Next(std::string_view& key, std::string_view& value);

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The elements of a list text, in their order.
class CompactElements {
 public:
  explicit CompactElements(std::string_view list);
  bool Next(std::string_view& element);

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The decoded text of a string value (quotes included in `raw`).
std::string CompactString(std::string_view raw);
// The value of an integer that fits 64 bits signed; nullopt for any other.
std::optional<int64_t> CompactInt(std::string_view raw);

}  // namespace qb::trace::adapters::json
