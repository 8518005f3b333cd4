#include "jsonschema/regex.h"

#include <fmt/core.h>
#include <re2/re2.h>

namespace jsonschema {

namespace {

// ECMA-262 white space and line terminators, as class members.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(std::string_view s, size_t i, uint32_t* out) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + h;
  }
  *out = v;
  return true;
}

// RE2 knows the short names of general categories and the script names.
std::string PropertyName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kLong[] = {
      {"Letter", "L"},
      {"Lowercase_Letter", "Ll"},
      {"Uppercase_Letter", "Lu"},
      {"Titlecase_Letter", "Lt"},
      {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"},
      {"Mark", "M"},
      {"Number", "N"},
      {"Decimal_Number", "Nd"},
      {"digit", "Nd"},
      {"Letter_Number", "Nl"},
      {"Other_Number", "No"},
      {"Punctuation", "P"},
      {"punct", "P"},
      {"Symbol", "S"},
      {"Separator", "Z"},
      {"Space_Separator", "Zs"},
      {"Other", "C"},
      {"Control", "Cc"},
      {"cntrl", "Cc"},
      {"Format", "Cf"},
  };
  for (std::string_view prefix :
       {"Script=", "sc=", "General_Category=", "gc=", "Script_Extensions=", "scx="}) {
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  }
  for (auto& [l, s] : kLong) {
    if (name == l) return std::string(s);
  }
  return std::string(name);
}

}  // namespace

std::string Regex::Translate(std::string_view s) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      switch (e) {
        case 's':
          out += in_class ? std::string(kSpaceMembers) : fmt::format("[{}]", kSpaceMembers);
          ++i;
          continue;
        case 'S':
          out += in_class ? std::string("\\S") : fmt::format("[^{}]", kSpaceMembers);
          ++i;
          continue;
        case 'u': {
          uint32_t cp;
          if (i + 2 < s.size() && s[i + 2] == '{') {
            size_t close = s.find('}', i + 3);
            if (close != std::string_view::npos) {
              out += fmt::format("\\x{{{}}}", s.substr(i + 3, close - i - 3));
              i = close;
              continue;
            }
          }
          if (Hex4(s, i + 2, &cp)) {
            uint32_t lo;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' &&
                s[i + 7] == 'u' && Hex4(s, i + 8, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
            out += fmt::format("\\x{{{:X}}}", cp);
            i += 5;
            continue;
          }
          break;
        }
        case 'c':
          if (i + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[i + 2]))) {
            out += fmt::format("\\x{{{:X}}}", s[i + 2] % 32);
            i += 2;
            continue;
          }
          break;
        case '0':
          if (i + 2 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += "\\x{0}";
            ++i;
            continue;
          }
          break;
        case 'p':
        case 'P':
          if (i + 2 < s.size() && s[i + 2] == '{') {
            size_t close = s.find('}', i + 3);
            if (close != std::string_view::npos) {
              out += '\\';
              out += e;
              out += '{';
              out += PropertyName(s.substr(i + 3, close - i - 3));
              out += '}';
              i = close;
              continue;
            }
          }
          break;
        case '/':
          out += '/';
          ++i;
          continue;
        default:
          break;
      }
      out += c;
      out += e;
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      // "[]" matches nothing and "[^]" anything; RE2 has neither form.
      if (s.substr(i).starts_with("[]")) {
        out += "[^\\x{0}-\\x{10FFFF}]";
        ++i;
        continue;
      }
      if (s.substr(i).starts_with("[^]")) {
        out += "[\\x{0}-\\x{10FFFF}]";
        i += 2;
        continue;
      }
      in_class = true;
      out += c;
      if (i + 1 < s.size() && s[i + 1] == '^') {
        out += '^';
        ++i;
      }
      // A leading "]" is literal in RE2 but ends an empty class in ECMA.
      continue;
    }
    if (c == '.') {
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      continue;
    }
    if (c == '(' && s.substr(i).starts_with("(?<") && i + 3 < s.size() && s[i + 3] != '=' &&
        s[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

base::Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view ecma) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingUTF8);
  // Patterns come from schemas we may not trust: bound the automaton.
  opts.set_max_mem(16 << 20);
  std::unique_ptr<RE2> re = std::make_unique<RE2>(Translate(ecma), opts);
  if (!re->ok()) {
    return base::Failf("pattern {:?} is not supported: {}", std::string(ecma), re->error());
  }
  std::shared_ptr<Regex> r(new Regex());
  r->source_ = std::string(ecma);
  r->re_ = std::move(re);
  return std::shared_ptr<const Regex>(std::move(r));
}

Regex::~Regex() = default;

bool Regex::Search(std::string_view text) const { return RE2::PartialMatch(text, *re_); }

bool Regex::IsValidEcma(std::string_view ecma) {
  // What RE2 reads but ECMA-262 does not: escapes of letters without a
  // meaning, Python's named groups, inline flags.
  for (size_t i = 0; i + 1 < ecma.size(); ++i) {
    if (ecma[i] == '\\') {
      char e = ecma[i + 1];
      if (std::isalpha(static_cast<unsigned char>(e)) &&
          std::string_view("bBdDsSwWfnrtvcxukpP").find(e) == std::string_view::npos)
        return false;
      ++i;
      continue;
    }
    if (ecma[i] == '(' && ecma[i + 1] == '?') {
      std::string_view rest = ecma.substr(i + 2);
      if (!(rest.starts_with(':') || rest.starts_with('=') || rest.starts_with('!') ||
            rest.starts_with("<=") || rest.starts_with("<!") || rest.starts_with('<')))
        return false;
    }
  }
  if (ecma.find("\\k<") != std::string_view::npos) return true;
  // Escapes of letters that mean nothing are errors under ECMA's Unicode
  // rules ("\a"); RE2 refuses most of them too.
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(Translate(ecma), opts);
  if (re.ok()) return true;
  for (std::string_view look : {"(?=", "(?!", "(?<=", "(?<!"}) {
    if (ecma.find(look) != std::string_view::npos) return true;
  }
  for (size_t i = 0; i + 1 < ecma.size(); ++i) {
    if (ecma[i] == '\\' && ecma[i + 1] >= '1' && ecma[i + 1] <= '9') return true;
  }
  return false;
}

}  // namespace jsonschema
