// Generated before/after pairs of a file for the diff tests: lines from a
// small vocabulary (under 128 distinct lines in all, blank and indented
// ones among them), changed by insertions, deletions, replacements and
// moved blocks, sometimes without a final line feed.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qb::trace::attribution::testing {

inline std::pair<std::string, std::string> RandomEdit(std::mt19937& rng) {
  static const std::vector<std::string> kShapes = {
      "",        "}",          "  }",    "{",        "return x;", "  return x;",
      "// note", "x = y + 1;", "x=y+1;", "\t\tdeep",
  };
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  int vocab = 5 + pick(50);
  auto line = [&] {
    int k = pick(vocab);
    if (k < int(kShapes.size())) return kShapes[size_t(k)];
    return "line " + std::to_string(k);
  };
  std::vector<std::string> before(size_t(pick(40)));
  for (auto& l : before) l = line();
  std::vector<std::string> after = before;
  int changes = 1 + pick(5);
  for (int c = 0; c < changes; ++c) {
    int kind = pick(4);
    size_t at = after.empty() ? 0 : size_t(pick(int(after.size()) + 1));
    if (kind == 0 || after.empty()) {
      int n = 1 + pick(4);
      for (int i = 0; i < n; ++i)
        after.insert(after.begin() + ptrdiff_t(std::min(at, after.size())), line());
    } else if (kind == 1) {
      size_t n = std::min(after.size() - std::min(at, after.size()), size_t(1 + pick(4)));
      after.erase(after.begin() + ptrdiff_t(std::min(at, after.size())),
                  after.begin() + ptrdiff_t(std::min(at, after.size()) + n));
    } else if (kind == 2) {
      if (at < after.size()) after[at] = line();
    } else {
      size_t from = size_t(pick(int(after.size())));
      size_t n = std::min(after.size() - from, size_t(1 + pick(6)));
      std::vector<std::string> block(after.begin() + ptrdiff_t(from),
                                     after.begin() + ptrdiff_t(from + n));
      after.erase(after.begin() + ptrdiff_t(from), after.begin() + ptrdiff_t(from + n));
      size_t to = after.empty() ? 0 : size_t(pick(int(after.size()) + 1));
      after.insert(after.begin() + ptrdiff_t(to), block.begin(), block.end());
    }
  }
  auto join = [&](const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    if (!s.empty() && pick(8) == 0) s.pop_back();
    return s;
  };
  return {join(before), join(after)};
}

}  // namespace qb::trace::attribution::testing
