// Git's ignore rules, matched by our own code: pattern lines as .gitignore
// and info/exclude write them, scoped to the folder that holds them, the
// last matching pattern deciding. Global exclude files are never read.
//
//   auto rules = ParseIgnorePatterns("build/\n!keep.o\n*.o\n", "");
//   bool ignored = MatchIgnore(rules, "src/a.o", /*is_dir=*/false);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::trace::git {

struct IgnorePattern {
  std::string glob;     // without "!", the leading "/" and a trailing "/"
  std::string base;     // folder of the file it came from ("" for the root)
  bool negate = false;  // "!": re-includes
  bool dir_only = false;
  bool anchored = false;  // had a "/" before its end: matched from `base`
};

// One file's patterns; `base` is the work-tree-relative folder holding it.
std::vector<IgnorePattern> ParseIgnorePatterns(std::string_view text, const std::string& base);
// Whether the last pattern matching `path` (relative to the work tree, "/"
// separated) ignores it.
bool MatchIgnore(const std::vector<IgnorePattern>& rules, std::string_view path, bool is_dir);
// git's wildmatch with "/" special: "*" and "?" stay within a folder name,
// "**" between slashes spans folders.
bool WildMatch(std::string_view pattern, std::string_view text);

}  // namespace qb::trace::git
