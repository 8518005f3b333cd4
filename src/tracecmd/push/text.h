// Small text helpers of the push handlers.
#pragma once

#include <istream>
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

// Reads what git writes to a pre-push hook (one line per pushed ref) so that
// git never blocks on a full pipe; a line past 64 KiB ends the reading.
inline void DrainPushStdin(std::istream& in) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
  }
}

}  // namespace qb::tracecmd::push
