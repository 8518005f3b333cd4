#include "trace/git/ignore.h"

#include <cctype>

namespace qb::trace::git {

namespace {

enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool GlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool ClassMatches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

bool KnownClass(std::string_view name) {
  for (std::string_view k : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print",
                             "punct", "space", "upper", "xdigit"})
    if (name == k) return true;
  return false;
}

// Pattern and text as NUL-terminated views: index past the end reads '\0'.
struct Cursor {
  std::string_view s;
  size_t i;
  char at(size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
};

WildResult Wild(std::string_view pat, size_t pi, std::string_view text, size_t ti, int depth) {
  // Bounded recursion: a hostile pattern of many stars cannot exhaust the stack.
  if (depth > 64) return kAbortAll;
  Cursor p{pat, pi}, t{text, ti};
  for (; p.at() != '\0'; ++t.i, ++p.i) {
    char pc = p.at();
    char tc = t.at();
    if (tc == '\0' && pc != '*') return kAbortAll;
    switch (pc) {
      case '\\':
        ++p.i;
        if (tc != p.at()) return kNoMatch;
        continue;
      default:
        if (tc != pc) return kNoMatch;
        continue;
      case '?':
        if (tc == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        ++p.i;
        if (p.at() == '*') {
          size_t prev = p.i - 1;  // the first star
          while (p.at() == '*') ++p.i;
          bool after_slash = prev == 0 || pat[prev - 1] == '/';
          if (after_slash &&
              (p.at() == '\0' || p.at() == '/' || (p.at() == '\\' && p.at(1) == '/'))) {
            // "**/" may stand for no folder at all.
            if (p.at() == '/' && Wild(pat, p.i + 1, text, t.i, depth + 1) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        if (p.at() == '\0') {
          if (!match_slash && text.find('/', t.i) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && p.at() == '/') {
          size_t slash = text.find('/', t.i);
          if (slash == std::string_view::npos) return kNoMatch;
          t.i = slash;
          break;  // the loop consumes the slash of both
        }
        for (;;) {
          tc = t.at();
          if (tc == '\0') break;
          if (!GlobSpecial(p.at())) {
            char want = p.at();
            while ((tc = t.at()) != '\0' && (match_slash || tc != '/')) {
              if (tc == want) break;
              ++t.i;
            }
            if (tc != want) return kNoMatch;
          }
          WildResult m = Wild(pat, p.i, text, t.i, depth + 1);
          if (m != kNoMatch) {
            if (!match_slash || m != kAbortToStarStar) return m;
          } else if (!match_slash && tc == '/') {
            return kAbortToStarStar;
          }
          ++t.i;
        }
        return kAbortAll;
      }
      case '[': {
        ++p.i;
        char c = p.at();
        if (c == '^') c = '!';
        bool negated = c == '!';
        if (negated) {
          ++p.i;
          c = p.at();
        }
        char prev = 0;
        bool matched = false;
        do {
          if (c == '\0') return kAbortAll;
          if (c == '\\') {
            ++p.i;
            c = p.at();
            if (c == '\0') return kAbortAll;
            if (tc == c) matched = true;
          } else if (c == '-' && prev && p.at(1) && p.at(1) != ']') {
            ++p.i;
            c = p.at();
            if (c == '\\') {
              ++p.i;
              c = p.at();
              if (c == '\0') return kAbortAll;
            }
            if (static_cast<unsigned char>(tc) <= static_cast<unsigned char>(c) &&
                static_cast<unsigned char>(tc) >= static_cast<unsigned char>(prev))
              matched = true;
            c = 0;
          } else if (c == '[' && p.at(1) == ':') {
            size_t s = p.i + 2;
            size_t e = s;
            while (e < pat.size() && pat[e] != ']') ++e;
            if (e >= pat.size()) return kAbortAll;
            if (e == s || pat[e - 1] != ':') {
              // No ":]": an ordinary "[" of the set.
              if (tc == '[') matched = true;
              c = '[';
            } else {
              std::string_view name = pat.substr(s, e - 1 - s);
              if (!KnownClass(name)) return kAbortAll;
              if (ClassMatches(name, static_cast<unsigned char>(tc))) matched = true;
              p.i = e;
              c = 0;
            }
          } else if (tc == c) {
            matched = true;
          }
          prev = c;
          ++p.i;
          c = p.at();
        } while (c != ']');
        if (matched == negated || tc == '/') return kNoMatch;
        continue;
      }
    }
  }
  return t.at() != '\0' ? kNoMatch : kMatch;
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text) {
  return Wild(pattern, 0, text, 0, 0) == kMatch;
}

std::vector<IgnorePattern> ParseIgnorePatterns(std::string_view text, const std::string& base) {
  std::vector<IgnorePattern> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Trailing spaces go unless the last one is escaped.
    while (!line.empty() && line.back() == ' ') {
      size_t bs = 0;
      for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++bs;
      if (bs % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    IgnorePattern p;
    p.base = base;
    if (line[0] == '!') {
      p.negate = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line.find('/') != std::string_view::npos) p.anchored = true;
    if (line[0] == '/') line.remove_prefix(1);
    p.glob = std::string(line);
    out.push_back(std::move(p));
  }
  return out;
}

bool MatchIgnore(const std::vector<IgnorePattern>& rules, std::string_view path, bool is_dir) {
  for (size_t i = rules.size(); i-- > 0;) {
    const IgnorePattern& r = rules[i];
    if (r.dir_only && !is_dir) continue;
    std::string_view rel = path;
    if (!r.base.empty()) {
      if (!rel.starts_with(r.base) || rel.size() <= r.base.size() || rel[r.base.size()] != '/')
        continue;
      rel.remove_prefix(r.base.size() + 1);
    }
    bool hit;
    if (r.anchored) {
      hit = WildMatch(r.glob, rel);
    } else {
      size_t slash = rel.rfind('/');
      hit = WildMatch(r.glob, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    }
    if (hit) return !r.negate;
  }
  return false;
}

}  // namespace qb::trace::git
