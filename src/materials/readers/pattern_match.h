// Matching a fixed line pattern and reading its groups, for the text-report
// readers whose patterns are written in RE2 syntax.
//
//   static const RE2 re(R"(^(\d+) (\w+)$)");
//   if (auto g = MatchGroups(re, line)) Use((*g)[1], (*g)[2]);
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string_view>
#include <vector>

namespace qb::materials {

// Group 0 is the whole match; a group that took no part is empty.
inline std::optional<std::vector<std::string_view>> MatchGroups(const RE2& re,
                                                                std::string_view text) {
  std::vector<re2::StringPiece> g(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                g.data(), static_cast<int>(g.size()))) {
    return std::nullopt;
  }
  std::vector<std::string_view> out;
  out.reserve(g.size());
  for (const auto& p : g) out.emplace_back(p.data(), p.size());
  return out;
}

// The first group (from 1) that is not empty, else empty.
inline std::string_view FirstGroup(const std::vector<std::string_view>& g) {
  for (size_t i = 1; i < g.size(); ++i) {
    if (!g[i].empty()) return g[i];
  }
  return {};
}

}  // namespace qb::materials
