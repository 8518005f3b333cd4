#include "base/json.h"

namespace base {

std::string EscapeHTMLInJSON(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
             (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeJSON(const Json& value) {
  return EscapeHTMLInJSON(value.dump(3, ' ', false, Json::error_handler_t::replace)) + "\n";
}

std::string EncodeJSON(const nlohmann::json& value) {
  return EscapeHTMLInJSON(value.dump(3, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}

Status CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth)
        return Failf("JSON document exceeds the maximum nesting depth of {}", max_depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
}

Result<Json> ParseJSON(std::string_view text) {
  TRY(CheckJSONDepth(text));
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
}

}  // namespace base
