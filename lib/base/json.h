// JSON output in the system's one style: three-space indentation, one value
// per line, "<", ">", "&", U+2028 and U+2029 escaped inside strings.
//
//   nlohmann::ordered_json j = {{"client", "1.0"}, {"server", "unknown"}};
//   std::string text = EncodeJSON(j);   // "{\n   \"client\": ...}\n"
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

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

// The text of a JSON parser's exception without the parser's own tag
// ("[json.exception.parse_error.101] "): the sentence a user reads.
std::string JsonExceptionText(const std::exception& e);

// Parses JSON text, turning the parser's exception into an error; text
// nested deeper than kMaxJSONDepth is refused before parsing.
Result<Json> ParseJSON(std::string_view text);

// An object of `members` in their order, a repeated key keeping its first
// place and its last value. Linear in the members, where filling the ordered
// map one key at a time looks each key up among all before it.
Json ObjectFromMembers(std::vector<std::pair<std::string, Json>> members);

// Builds a Json tree from the parser's events (Json::sax_parse) as the
// library's own builder does, but fills each object once all its members
// are read: the ordered map copies every member deeply whenever it grows,
// which made large documents cost several times their size to read. A
// repeated key keeps its first place and its last value, as with the
// library's builder. Readers that treat some values differently hide the
// event functions and hand their values to Put.
//
//   Json root;
//   JsonTreeBuilder b(root);
//   Json::sax_parse(text, &b);   // throws the parser's error
class JsonTreeBuilder {
 public:
  // With `throw_errors` false a syntax error makes sax_parse return false
  // and is_errored() true instead of throwing.
  explicit JsonTreeBuilder(Json& root, bool throw_errors = true)
      : root_(root), throw_errors_(throw_errors) {}

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(Json(v)); }
  bool string(std::string& v) { return Put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    frames_.push_back({false, {}, {}, Json()});
    return true;
  }
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object();
  bool start_array(std::size_t) {
    frames_.push_back({true, {}, {}, Json::array()});
    return true;
  }
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex);
  bool is_errored() const { return errored_; }

 protected:
  bool Put(Json v);

 private:
  struct Frame {
    bool is_array;
    std::string key;
    std::vector<std::pair<std::string, Json>> members;
    Json array;
  };
  Json& root_;
  bool throw_errors_;
  bool errored_ = false;
  std::vector<Frame> frames_;
};

}  // namespace base
