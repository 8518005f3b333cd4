// Small text helpers of the push handlers.
#pragma once

#include <string>
#include <string_view>

namespace qb::tracecmd::push {

// The text without ASCII white space at either end.
inline std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace qb::tracecmd::push
