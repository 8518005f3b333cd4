/*
 * Turns one header value into a list of challenges with a single cursor, skipping what it cannot
 * read. ParseChallenges drives a Scanner over a view of the header, so the header must outlive the
 * scan. Each round of its outer loop consumes at least one byte, which is what makes it end on
 * malformed input.
 */
#include "oci/challenge.h"
#include "base/gotext.h"

#include <cctype>

namespace oci {
namespace {

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool Done() const { return i >= s.size(); }
  void SkipSpace() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  void SkipSpaceAndCommas() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  }
  std::string_view Token() {
    size_t start = i;
    while (i < s.size() && TokenChar(s[i])) ++i;
    return s.substr(start, i - start);
  }
  std::string Quoted() {  // at the opening quote
    std::string out;
    ++i;
    while (i < s.size() && s[i] != '"') {
      // A backslash as the very last byte has nothing to escape and is kept as it is.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out.push_back(s[i++]);
    }
    // A missing closing quote is tolerated: the value runs to the end.
    if (i < s.size()) ++i;
    return out;
  }
};

}  // namespace

std::vector<Challenge> ParseChallenges(std::string_view header) {
  std::vector<Challenge> out;
  Scanner sc{header};
  while (true) {
    sc.SkipSpaceAndCommas();
    if (sc.Done()) break;
    std::string_view scheme = sc.Token();
    if (scheme.empty()) {
      ++sc.i;  // a byte no grammar admits here
      continue;
    }
    Challenge ch{base::AsciiLower(scheme), {}};
    // Parameters follow until a token that is not followed by "=": that is
    // the next scheme.
    while (true) {
      sc.SkipSpaceAndCommas();
      if (sc.Done()) break;
      size_t mark = sc.i;
      std::string_view name = sc.Token();
      sc.SkipSpace();
      if (name.empty() || sc.Done() || sc.s[sc.i] != '=') {
        // In "Basic realm=x, Bearer realm=y" the word Bearer is first read as a name; stepping
        // back lets the outer loop read it as a scheme.
        sc.i = mark;
        if (name.empty()) ++sc.i;
        break;
      }
      ++sc.i;  // '='
      sc.SkipSpace();
      std::string value;
      if (!sc.Done() && sc.s[sc.i] == '"') {
        value = sc.Quoted();
      } else {
        value = std::string(sc.Token());
      }
      ch.params[base::AsciiLower(name)] = std::move(value);
    }
    out.push_back(std::move(ch));
  }
  return out;
}

}  // namespace oci
