// Path globs for the apply's exclude patterns: "*" any run of characters
// within a path segment, "**" as a whole segment any number of segments,
// "?" one character within a segment, "[...]" one character of a class
// ("[!...]" or "[^...]" negated, ranges "a-z"), "{a,b}" any one of the
// alternatives (nested too). Matching compiles the pattern into a state
// machine and walks the path once, so it takes time linear in the path for
// a given pattern, whatever it holds ("**/**/**/..." included).
//
//   auto g = Glob::Compile("{docs,.github}/**/*.y?ml");
//   bool skip = g && g->Match(".github/workflows/ci.yml");   // true
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

class Glob {
 public:
  // None for a pattern that is not well formed (an unclosed "[" or "{",
  // a trailing "\").
  static std::optional<Glob> Compile(std::string_view pattern);

  bool Match(std::string_view path) const;

 private:
  struct State {
    enum Kind : uint8_t { kChar, kAny, kAnyAll, kClass, kSplit, kJump, kAccept } kind;
    unsigned char c = 0;
    bool negated = false;
    uint32_t next = 0, alt = 0;  // kSplit: both; kJump: next
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };
  std::vector<State> states_;
  uint32_t start_ = 0;

  friend class GlobCompiler;
};

// Whether `pattern` (a glob as above; a malformed one matches nothing)
// matches `path`.
bool GlobMatch(std::string_view pattern, std::string_view path);

}  // namespace qb::platform
