// Small text helpers of the report readers: blanks trimmed as the tools'
// own line readers trim them, and bytes that are not UTF-8 replaced (or
// dropped) before a text is kept.
//
//   std::string_view line = TrimASCIISpace("  Build succeeded.\r");   // "Build succeeded."
//   std::string kept = CleanUTF8(raw, "\uFFFD");
#pragma once

#include <string>
#include <string_view>

namespace qb::materials {

// ASCII white space: blank, tab, line feed, carriage return, vertical tab,
// form feed.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Every byte that starts no valid UTF-8 sequence becomes `replacement`.
std::string CleanUTF8(std::string_view s, std::string_view replacement);

}  // namespace qb::materials
