// Text helpers of the converters.
//
//   SplitCSV(" prod, ,api ")   // {"prod", "api"}
//   Upper("get")               // "GET" (ASCII only)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::converters {

// Cut at every ",", pieces trimmed of white space, empty pieces dropped.
std::vector<std::string> SplitCSV(std::string_view text);

std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
std::string Join(const std::vector<std::string>& items, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qb::converters
