// Schema patterns: ECMA-262 regular expressions run on RE2, never on a
// backtracking engine, so a pattern from an untrusted schema cannot make a
// match take exponential time. What RE2 cannot run (lookaround,
// back-references) is refused when the schema compiles.
//
//   auto re = Regex::Compile("^\\d+$");   // \d, \w ASCII; \s Unicode
//   (*re)->Search("123");                  // true; searches are unanchored
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace jsonschema {

class Regex {
 public:
  static base::Result<std::shared_ptr<const Regex>> Compile(std::string_view ecma);
  ~Regex();

  bool Search(std::string_view text) const;
  const std::string& Source() const { return source_; }

  // RE2 syntax for an ECMA-262 pattern (exposed for tests).
  static std::string Translate(std::string_view ecma);
  // Whether `ecma` is a valid ECMA-262 pattern, including forms RE2 cannot
  // run (the "regex" format).
  static bool IsValidEcma(std::string_view ecma);

 private:
  Regex() = default;
  std::string source_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace jsonschema
