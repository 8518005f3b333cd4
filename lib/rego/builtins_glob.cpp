// Glob matching (glob.match) and the intersection of two regex-like globs
// (regex.globs_match).
//
// A glob compiles once into an RE2 expression, so matching is linear in the
// subject whatever the pattern holds (thousands of "*" included).
#include <re2/re2.h>

#include <set>

#include "rego/builtins_impl.h"
#include "rego/json.h"

namespace rego {

namespace {

std::string RuneClassItem(uint32_t c) { return fmt::format("\\x{{{:x}}}", c); }

// "[^delims]" or "." when there are no delimiters.
std::string NonDelim(const std::vector<uint32_t>& delims) {
  if (delims.empty()) return ".";
  std::string out = "[^";
  for (uint32_t d : delims) out += RuneClassItem(d);
  return out + "]";
}

struct GlobCompiler {
  const std::vector<uint32_t>& p;
  const std::vector<uint32_t>& delims;
  size_t i = 0;

  base::Result<std::string> Bad(std::string_view what) const {
    return base::Fail(base::Error::New(fmt::format("syntax error in pattern: {}", what)));
  }

  // Parses until the end, or until "," / "}" when inside alternatives.
  base::Result<std::string> Sequence(int depth) {
    std::string out;
    while (i < p.size()) {
      uint32_t c = p[i];
      if (depth > 0 && (c == ',' || c == '}')) return out;
      ++i;
      switch (c) {
        case '*':
          if (i < p.size() && p[i] == '*') {
            while (i < p.size() && p[i] == '*') ++i;
            out += ".*";
          } else {
            out += NonDelim(delims) + "*";
          }
          break;
        case '?':
          out += NonDelim(delims);
          break;
        case '\\':
          if (i >= p.size()) return Bad("unexpected end of input after escape");
          out += RE2::QuoteMeta(FromRunes(p, i, i + 1));
          ++i;
          break;
        case '[': {
          auto cls = Class();
          if (!cls) return cls;
          out += *cls;
          break;
        }
        case '{': {
          std::string alt = "(?:";
          for (bool first = true;; first = false) {
            auto part = Sequence(depth + 1);
            if (!part) return part;
            if (!first) alt += "|";
            alt += *part;
            if (i >= p.size()) return Bad("unclosed alternatives");
            if (p[i++] == '}') break;
          }
          out += alt + ")";
          break;
        }
        default:
          out += RE2::QuoteMeta(FromRunes(p, i - 1, i));
      }
    }
    return out;
  }

  // After "[": "[!...]" negates; items are characters (escapable) or ranges.
  base::Result<std::string> Class() {
    std::string out = "[";
    if (i < p.size() && p[i] == '!') out += '^', ++i;
    auto item = [&]() -> std::optional<uint32_t> {
      if (i >= p.size()) return std::nullopt;
      if (p[i] == '\\') {
        if (++i >= p.size()) return std::nullopt;
      }
      return p[i++];
    };
    bool any = false;
    while (true) {
      if (i >= p.size()) return Bad("unexpected end of input");
      if (p[i] == ']') {
        ++i;
        break;
      }
      auto lo = item();
      if (!lo) return Bad("unexpected end of input");
      uint32_t hi = *lo;
      if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
        ++i;
        auto h = item();
        if (!h) return Bad("unexpected end of input");
        hi = *h;
        if (hi < *lo) return Bad("invalid range");
      }
      out += RuneClassItem(*lo);
      if (hi != *lo) out += "-" + RuneClassItem(hi);
      any = true;
    }
    if (!any) return Bad("empty character class");
    return out + "]";
  }
};

struct CompiledGlob {
  std::optional<RE2> re;
  std::string error;
};

std::shared_ptr<const CompiledGlob> CompileGlob(const std::string& pattern,
                                                const std::vector<uint32_t>& delims) {
  static PatternCache<CompiledGlob> cache;
  std::string key = pattern;
  key += '\0';
  for (uint32_t d : delims) AppendUtf8(d, &key);
  return cache.Get(key, [&] {
    auto g = std::make_shared<CompiledGlob>();
    auto runes = Runes(pattern);
    GlobCompiler c{runes, delims};
    auto expr = c.Sequence(0);
    if (expr && c.i < runes.size())
      expr = base::Fail(base::Error::New("syntax error in pattern: unexpected " +
                                         FromRunes(runes, c.i, c.i + 1)));
    if (!expr) {
      g->error = expr.error().Message();
      return std::shared_ptr<const CompiledGlob>(g);
    }
    RE2::Options o;
    o.set_log_errors(false);
    o.set_dot_nl(true);
    g->re.emplace("^(?:" + *expr + ")$", o);
    if (!g->re->ok()) g->error = "syntax error in pattern: " + g->re->error();
    return std::shared_ptr<const CompiledGlob>(g);
  });
}

// The regex-like globs of regex.globs_match: "." any character, "[...]" sets
// of characters and ranges, "\" escapes, and "*", "+", "?" after an item.
struct CharSet {
  bool any = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  bool Meets(const CharSet& o) const {
    if (any) return o.any || !o.ranges.empty();
    if (o.any) return !ranges.empty();
    for (auto [a, b] : ranges)
      for (auto [c, d] : o.ranges)
        if (a <= d && c <= b) return true;
    return false;
  }
};
struct GlobItem {
  CharSet set;
  bool optional = false;  // "*" or "?"
  bool repeat = false;    // "*" or "+"
};

base::Result<std::vector<GlobItem>> ParseRegexGlob(const std::string& text) {
  auto p = Runes(text);
  auto bad = [&](size_t pos, std::string what) {
    return base::Fail(base::Error::New(
        fmt::format("input:{}, pos:{}, {}: the input provided is invalid", text, pos, what)));
  };
  std::vector<GlobItem> out;
  for (size_t i = 0; i < p.size();) {
    uint32_t c = p[i];
    if (c == '*' || c == '+' || c == '?') {
      if (out.empty() || out.back().optional || out.back().repeat)
        return bad(i, fmt::format("flag '{}' without a preceding character", char(c)));
      out.back().optional = c != '+';
      out.back().repeat = c != '?';
      ++i;
      continue;
    }
    GlobItem item;
    if (c == '.') {
      item.set.any = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return bad(i, "input ends with a \\\\ (escape) character");
      item.set.ranges.push_back({p[i + 1], p[i + 1]});
      i += 2;
    } else if (c == ']') {
      return bad(i + 1, "set-close ']' with no preceding '['");
    } else if (c == '[') {
      ++i;
      bool closed = false;
      while (i < p.size()) {
        if (p[i] == ']') {
          closed = true;
          ++i;
          break;
        }
        uint32_t lo = p[i];
        if (lo == '\\') {
          if (i + 1 >= p.size()) return bad(i, "input ends with a \\\\ (escape) character");
          lo = p[++i];
        }
        ++i;
        uint32_t hi = lo;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
          hi = p[i + 1];
          if (hi == '\\' && i + 2 < p.size()) hi = p[++i + 1];
          i += 2;
          if (hi < lo)
            return bad(i, fmt::format("range is out of order: '{}' comes before '{}' in Unicode",
                                      FromRunes({hi}, 0, 1), FromRunes({lo}, 0, 1)));
        }
        item.set.ranges.push_back({lo, hi});
      }
      if (!closed) return bad(p.size(), "found [ without matching ]");
    } else {
      item.set.ranges.push_back({c, c});
      ++i;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Whether some string matches both globs: a walk of the product of the two
// automata, item positions as states.
bool Intersect(const std::vector<GlobItem>& a, const std::vector<GlobItem>& b) {
  std::set<std::pair<size_t, size_t>> seen;
  std::vector<std::pair<size_t, size_t>> todo{{0, 0}};
  while (!todo.empty()) {
    auto [i, j] = todo.back();
    todo.pop_back();
    if (!seen.insert({i, j}).second) continue;
    if (i == a.size() && j == b.size()) return true;
    if (i < a.size() && a[i].optional) todo.push_back({i + 1, j});
    if (j < b.size() && b[j].optional) todo.push_back({i, j + 1});
    if (i < a.size() && j < b.size() && a[i].set.Meets(b[j].set)) {
      todo.push_back({i + 1, j + 1});
      if (a[i].repeat) todo.push_back({i, j + 1});
      if (b[j].repeat) todo.push_back({i + 1, j});
      if (a[i].repeat && b[j].repeat) todo.push_back({i, j});
    }
  }
  return false;
}

}  // namespace

void RegisterGlobBuiltins(BuiltinRegistry* r) {
  Def(r, "glob.match", {"string", "any", "string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(2);
    std::vector<uint32_t> delims;
    if (a[1].Is(Kind::kArray)) {
      for (const auto& d : a[1].Items()) {
        if (!d.Is(Kind::kString)) return Bad(2, a[1], "array of strings");
        auto rs = Runes(d.AsString());
        delims.insert(delims.end(), rs.begin(), rs.end());
      }
      if (a[1].Items().empty()) delims = {'.'};
    } else if (!a[1].Is(Kind::kNull)) {
      return Bad(2, a[1], "one of {array, null}");
    }
    auto g = CompileGlob(a[0].AsString(), delims);
    if (!g->error.empty()) return Err("{}", g->error);
    return Value::Bool(RE2::FullMatch(a[2].AsString(), *g->re));
  });
  Def(r, "regex.globs_match", {"string", "string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto x = ParseRegexGlob(a[0].AsString());
    if (!x) return std::unexpected(x.error());
    auto y = ParseRegexGlob(a[1].AsString());
    if (!y) return std::unexpected(y.error());
    return Value::Bool(Intersect(*x, *y));
  });
}

}  // namespace rego
