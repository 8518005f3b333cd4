#include "frame/plain_settings.h"

#include <vector>

#include "base/utf8.h"

namespace qb::frame {

namespace {

bool KeyStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool KeyChar(char c) { return KeyStart(c) || (c >= '0' && c <= '9') || c == '_'; }

// Printable ASCII and well-formed UTF-8 sequences: bytes the YAML reader
// takes as they are (it ends its input at a 0x04, for one).
bool PrintableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t n = base::Utf8SequenceLength(s, i);
    if (n < 2) return false;
    i += n;
  }
  return true;
}

// A plain scalar that reads as the text it is on one line: no indicator
// first, nothing that could end it, open a flow or a comment, or change its
// type into a collection.
bool PlainValue(std::string_view v) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (v.empty() || kIndicators.find(v[0]) != std::string_view::npos) return false;
  for (char c : v) {
    if (c == ':' || c == '#' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}')
      return false;
  }
  return true;
}

bool IsNullScalar(std::string_view v) {
  return v == "~" || v == "null" || v == "Null" || v == "NULL";
}

}  // namespace

std::optional<QuillbeamYML> ParsePlainQuillbeamYML(std::string_view text) {
  QuillbeamYML c;
  std::vector<std::string_view> keys;  // a repeated key is left to the YAML reader
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!PrintableText(line)) return std::nullopt;
    if (line.empty() || line[0] == '#') continue;
    if (!KeyStart(line[0])) return std::nullopt;
    size_t colon = 1;
    while (colon < line.size() && KeyChar(line[colon])) ++colon;
    if (colon == line.size() || line[colon] != ':') return std::nullopt;
    std::string_view key = line.substr(0, colon);
    for (std::string_view k : keys) {
      if (k == key) return std::nullopt;
    }
    keys.push_back(key);

    std::string_view rest = line.substr(colon + 1);
    std::optional<std::string_view> value;  // none: null
    if (!rest.empty()) {
      if (rest[0] != ' ') return std::nullopt;
      size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) return std::nullopt;
      std::string_view v = rest.substr(start);
      if (size_t hash = v.find(" #"); hash != std::string_view::npos) v = v.substr(0, hash);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (!PlainValue(v)) return std::nullopt;
      if (!IsNullScalar(v)) value = v;
    }
    if (!value) continue;

    std::string* text_field = nullptr;
    for (const auto& k : detail::kTextKeys) {
      if (k.name == key) text_field = &(c.*k.field);
    }
    if (text_field) {
      *text_field = std::string(*value);
      continue;
    }
    std::optional<bool>* flag = nullptr;
    for (const auto& k : detail::kFlagKeys) {
      if (k.name == key) flag = &(c.*k.field);
    }
    if (!flag) continue;
    // The YAML reader's other spellings of a boolean, and its message for
    // anything else, stay with it.
    if (*value == "true") {
      *flag = true;
    } else if (*value == "false") {
      *flag = false;
    } else {
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace qb::frame
