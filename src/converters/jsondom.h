// Fast reading of large API answers: the body is parsed by simdjson into a
// flat document and a decoder picks the members it needs from each object
// in one pass, under the rules of ObjectReader (exact key first, then
// without regard to case; null or absent leaves the default; another type
// is an error naming the key; a repeated key keeps its first place and its
// last value).
//
//   simdjson::dom::parser parser;
//   auto root = TRY(ParseAnswerDOM(parser, body));
//   static constexpr std::string_view kKeys[] = {"key", "line"};
//   DomFields f(root, kKeys, true);   // one pass over the members
//   std::string key = TRY(f.Text(0));
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "converters/text.h"

namespace qb::converters {

using DomValue = simdjson::dom::element;

// Parses an answer body into `parser`'s document, valid until the parser's
// next parse. The answer reads as ParseAnswer's readers see it: invalid
// UTF-8 as U+FFFD, a number beyond 64 bits as a fractional number (which no
// typed reader accepts); syntax errors give ParseAnswer's errors.
base::Result<DomValue> ParseAnswerDOM(simdjson::dom::parser& parser, std::string_view body);
// The same, reading `body` where it lies when it has room for the parser's
// padding after its end (as http::Client's bodies have); valid while `body`
// is unchanged.
base::Result<DomValue> ParseAnswerDOM(simdjson::dom::parser& parser, const std::string& body);

// The same typed readings of one value, `key` naming it in errors.
base::Result<std::string> DomText(DomValue v, std::string_view key);
base::Result<int64_t> DomInteger(DomValue v, std::string_view key);
// nullopt when null; null items read as empty texts.
base::Result<std::optional<std::vector<std::string>>> DomTextList(DomValue v, std::string_view key);

// The members named by `keys` (no two equal without regard to case) of one
// object; a value that is not an object has none. Built for every record
// of an answer, so it holds no more than a slot per key.
template <size_t N>
class DomFields {
 public:
  DomFields(DomValue obj, const std::string_view (&keys)[N], bool fold_case) : keys_(keys) {
    if (obj.type() != simdjson::dom::element_type::OBJECT) return;
    simdjson::dom::object members = obj.get_object().value_unsafe();
    for (auto [key, value] : members) {
      // A member matches at most one key exactly, and then no other
      // without case.
      if (size_t i = std::find(keys_, keys_ + N, key) - keys_; i < N) {
        state_[i] = kExact;
        values_[i] = value;
        continue;
      }
      if (!fold_case) continue;
      for (size_t i = 0; i < N; ++i) {
        if (state_[i] == kExact) continue;
        if (state_[i] == kFolded ? key == folded_[i] : EqualFold(key, keys_[i])) {
          // The first spelling that matches without case, with its last value.
          state_[i] = kFolded;
          folded_[i] = key;
          values_[i] = value;
        }
      }
    }
  }

  // The value of keys[i]; nullopt when absent or null.
  std::optional<DomValue> Find(size_t i) const {
    if (state_[i] == kAbsent || values_[i].type() == simdjson::dom::element_type::NULL_VALUE)
      return std::nullopt;
    return values_[i];
  }
  base::Result<std::string> Text(size_t i) const {
    auto v = Find(i);
    return v ? DomText(*v, keys_[i]) : std::string();
  }
  base::Result<int64_t> Integer(size_t i) const {
    auto v = Find(i);
    return v ? DomInteger(*v, keys_[i]) : int64_t{0};
  }
  // nullopt when absent or null; null items read as empty texts.
  base::Result<std::optional<std::vector<std::string>>> TextList(size_t i) const {
    auto v = Find(i);
    return v ? DomTextList(*v, keys_[i]) : std::optional<std::vector<std::string>>();
  }

 private:
  enum State : uint8_t { kAbsent, kFolded, kExact };
  const std::string_view* keys_;
  State state_[N] = {};
  DomValue values_[N];
  std::string_view folded_[N];
};

}  // namespace qb::converters
