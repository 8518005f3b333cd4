// Units, networks, semantic versions, time and identifiers.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

#include "rego/ast_json.h"
#include "rego/builtins_impl.h"

namespace rego {

namespace {

// Removes double quotes anywhere in the text, not just at the ends, so "\"10\"Ki" and "10Ki" reach
// the unit parsers as the same string.
std::string StripQuotes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  return s;
}

// Splits "1.5Ki" into number text and unit text.
void SplitAmount(const std::string& s, std::string* num, std::string* unit) {
  // The scan accepts digits, dots and signs in any arrangement and leaves it to Number::Parse to
  // refuse a malformed amount. An e or E belongs to the number only when a digit or sign follows:
  // "1e3" is all number, while "5E" splits into "5" and the unit "E".
  size_t i = 0;
  while (i < s.size() &&
         (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '-' || s[i] == '+' ||
          ((s[i] == 'e' || s[i] == 'E') && i + 1 < s.size() &&
           (isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '-' || s[i + 1] == '+'))))
    ++i;
  *num = s.substr(0, i);
  *unit = s.substr(i);
}

Number Pow(int64_t base, int n) {
  Number r(1);
  for (int i = 0; i < n; ++i) r = Number::Mul(r, Number(base));
  return r;
}

// Address bytes are in network order, so bit 0 of a prefix is the top bit of b[0]. IPv4 fills the
// first four bytes and leaves the rest zero, which lets net.cidr_merge compare all 16 bytes for
// either family.
struct Ip {
  bool v6 = false;
  unsigned char b[16] = {};
  int bits() const { return v6 ? 128 : 32; }
};

// Tries IPv4 first and switches the family flag only when that fails, so the returned v6 matches
// the parser that filled the bytes.
std::optional<Ip> ParseIp(const std::string& s) {
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.b) == 1) return ip;
  return std::nullopt;
}

struct Cidr {
  Ip ip;
  int len = 0;
};

std::optional<Cidr> ParseCidr(const std::string& s, bool allow_ip) {
  size_t slash = s.find('/');
  Cidr c;
  if (slash == std::string::npos) {
    if (!allow_ip) return std::nullopt;
    auto ip = ParseIp(s);
    if (!ip) return std::nullopt;
    c.ip = *ip;
    c.len = ip->bits();
    return c;
  }
  auto ip = ParseIp(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string l = s.substr(slash + 1);
  // At most three digits are let through, so stoi below can neither throw nor overflow. Signs and
  // spaces are refused here too.
  if (l.empty() || l.size() > 3 || !std::all_of(l.begin(), l.end(), ::isdigit)) return std::nullopt;
  c.len = std::stoi(l);
  if (c.len > ip->bits()) return std::nullopt;
  c.ip = *ip;
  // Keep the network address only.
  for (int i = c.len; i < c.ip.bits(); ++i) c.ip.b[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  return c;
}

// True when x lies wholly inside net. A shorter prefix on x means a larger block, which cannot
// fit, so after that test only the first net.len bits need comparing. Equal networks contain each
// other, and different families never match.
bool CidrContains(const Cidr& net, const Cidr& x) {
  if (net.ip.v6 != x.ip.v6 || x.len < net.len) return false;
  for (int i = 0; i < net.len; ++i) {
    bool a = net.ip.b[i / 8] & (0x80 >> (i % 8)), b = x.ip.b[i / 8] & (0x80 >> (i % 8));
    if (a != b) return false;
  }
  return true;
}

std::string CidrText(const Cidr& c) {
  // The IPv6 text length is the larger of the two, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(c.ip.v6 ? AF_INET6 : AF_INET, c.ip.b, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(c.len);
}

// Holds what takes part in ordering: three numbers and the dot-separated pre-release identifiers.
// Build metadata is dropped while parsing, so versions that differ only there compare equal.
struct SemVer {
  int64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<SemVer> ParseSemVer(std::string s) {
  SemVer v;
  // Build metadata is cut before looking for a dash because it may contain dashes itself: in
  // "1.0.0+a-b" the dash does not start a pre-release.
  size_t plus = s.find('+');
  if (plus != std::string::npos) s = s.substr(0, plus);
  std::string pre;
  size_t dash = s.find('-');
  if (dash != std::string::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  int64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.', pos);
    if ((i < 2) == (dot == std::string::npos)) return std::nullopt;
    std::string p = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Leading zeros are refused, so "01.2.3" is invalid, while a lone "0" is accepted.
    if (p.empty() || !std::all_of(p.begin(), p.end(), ::isdigit) || (p.size() > 1 && p[0] == '0'))
      return std::nullopt;
    *parts[i] = std::stoll(p);
    pos = dot + 1;
  }
  size_t start = 0;
  // pre does not change inside the loop; the condition only skips versions without a pre-release,
  // and the break after the last identifier ends it. A trailing dot, as in "1.0.0-a.", yields an
  // empty identifier on the next pass and is refused.
  while (!pre.empty()) {
    size_t dot = pre.find('.', start);
    std::string id = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (id.empty()) return std::nullopt;
    v.pre.push_back(id);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

// Returns -1, 0 or 1, checking the numbers first and the pre-release only when they are all equal.
int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 is less than 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    bool an = std::all_of(a.pre[i].begin(), a.pre[i].end(), ::isdigit);
    bool bn = std::all_of(b.pre[i].begin(), b.pre[i].end(), ::isdigit);
    // Two numeric identifiers compare by value, so rc.2 comes before rc.10, which a text
    // comparison would reverse. A numeric identifier ranks below one with letters, and two of the
    // latter compare as text.
    if (an && bn) {
      int64_t x = std::stoll(a.pre[i]), y = std::stoll(b.pre[i]);
      if (x != y) return x < y ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: alpha is less than alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// RFC 3339 timestamps to nanoseconds since the epoch.
std::optional<int64_t> ParseRfc3339(const std::string& s) {
  int Y, M, D, h, m, sec;
  // The length test guarantees that position 19, just after the seconds, exists. The second
  // attempt differs only in accepting a lowercase t as separator.
  if (s.size() < 20 ||
      sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6) {
    if (s.size() < 20 ||
        sscanf(s.c_str(), "%4d-%2d-%2dt%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6)
      return std::nullopt;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the ninth are consumed but dropped, which truncates to nanoseconds. Shorter
      // fractions are padded with zeros afterwards, so ".5" becomes 500000000.
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    while (digits++ < 9) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 5 < s.size() + 0 && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted later: 12:00:00+02:00 gives 7200 and
    // ends up as 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole timestamp invalid.
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  int64_t secs = int64_t(timegm(&tm)) - offset;
  // Four-digit years reach far past what 64-bit nanoseconds can hold, which ends in the year 2262,
  // so the product is formed in 128 bits and checked before narrowing.
  __int128 ns = (__int128)secs * 1000000000 + frac;
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  return int64_t(ns);
}

// Converts nanoseconds to UTC calendar fields, rounding down to a whole second. Division truncates
// toward zero, so negative remainders need the extra step: -1 ns becomes second -1, 23:59:59 on 31
// December 1969, not second 0.
std::tm Gm(int64_t ns) {
  int64_t s = ns / 1000000000;
  if (ns % 1000000000 < 0) --s;
  time_t t = time_t(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// Accepts a bare nanosecond number or an array whose first element is one; later elements are not
// read.
base::Result<int64_t> TimeArg(const Value& v) {
  if (v.Is(Kind::kNumber)) {
    auto n = v.AsNumber().AsInt64();
    if (!n) return base::Fail("timestamp too big");
    return *n;
  }
  if (v.Is(Kind::kArray) && !v.Items().empty() && v.Items()[0].Is(Kind::kNumber)) {
    auto n = v.Items()[0].AsNumber().AsInt64();
    if (!n) return base::Fail("timestamp too big");
    return *n;
  }
  return base::Fail(OperandTypeError(1, v, "one of {number, array}"));
}

// Sums number and unit pairs in nanoseconds: "1h30m" is 3.6e12 + 1.8e12 = 5.4e12. On failure it
// returns nullopt and fills err, which is left untouched on success.
std::optional<int64_t> ParseDuration(const std::string& s, std::string* err) {
  if (s.empty()) {
    *err = "time: invalid duration \"\"";
    return std::nullopt;
  }
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') neg = s[0] == '-', ++i;
  // Zero is the one amount allowed without a unit, with or without a sign.
  if (s.substr(i) == "0") return 0;
  long double total = 0;
  if (i >= s.size()) {
    *err = "time: invalid duration \"" + s + "\"";
    return std::nullopt;
  }
  while (i < s.size()) {
    size_t st = i;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (st == i) {
      *err = "time: invalid duration \"" + s + "\"";
      return std::nullopt;
    }
    long double n = std::strtold(s.substr(st, i - st).c_str(), nullptr);
    // The unit runs up to the next digit or dot, so the multi-byte micro sign stays in one piece
    // and "1h30m" splits at the 3.
    size_t us = i;
    while (i < s.size() && !isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(us, i - us);
    if (unit.empty()) {
      *err = "time: missing unit in duration \"" + s + "\"";
      return std::nullopt;
    }
    // Factors are nanoseconds per unit. The micro sign has two code points that look alike, and
    // both are accepted.
    static const std::pair<const char*, long double> kUnits[] = {
        {"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 6e10},      {"h", 3.6e12}};
    // No unit has a factor of zero, so zero after the search means the unit was not found.
    long double mult = 0;
    for (auto& [u, m] : kUnits)
      if (unit == u) mult = m;
    if (mult == 0) {
      *err = "time: unknown unit \"" + unit + "\" in duration \"" + s + "\"";
      return std::nullopt;
    }
    total += n * mult;
  }
  // The check has to come before the cast, since converting an out-of-range floating value to
  // int64_t is undefined.
  if (total > 9.223372036854775807e18L) {
    *err = "time: invalid duration \"" + s + "\"";
    return std::nullopt;
  }
  return int64_t(neg ? -total : total);
}

// Amounts are exact, so an exponent such as 1e999999999 would make a number
// of a billion digits: exponents stay within ±100000.
bool ExponentInBound(const std::string& num) {
  size_t e = num.find_first_of("eE");
  if (e == std::string::npos) return true;
  size_t i = e + 1;
  if (i < num.size() && (num[i] == '+' || num[i] == '-')) ++i;
  std::string digits = num.substr(i);
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  // Leading zeros are already gone, so "1e0005" passes on its value rather than its length. Six
  // digits at most keeps stol within range.
  if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
    return false;
  return std::stol(digits) <= 100000;
}

}  // namespace

// Adds every builtin of this group to the registry. Def serves those whose result depends on their
// operands alone; the ones marked nondeterministic fill in a BuiltinDecl by hand to set that flag.
void RegisterMiscBuiltins(BuiltinRegistry* r) {
  Def(r, "rego.parse_module", {"string", "string"}, "object", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto m = ParseModule(a[0].AsString(), a[1].AsString());
    // The message goes in as an argument, not as the format string, so braces in the module's text
    // cannot be taken for placeholders.
    if (!m) return Err("{}", m.error().Message());
    return ModuleValue(*m);
  });
  Def(r, "units.parse", {"string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    std::string s = StripQuotes(a[0].AsString()), num, unit;
    if (s.find(' ') != std::string::npos) return Err("spaces not allowed in resource strings");
    SplitAmount(s, &num, &unit);
    if (num.empty()) return Err("no amount provided");
    auto n = ExponentInBound(num) ? Number::Parse(num) : std::nullopt;
    if (!n) return Err("could not parse amount to a number");
    std::string u = unit;
    // Case matters only for the single letter: "m" is a thousandth and "M" a million. Everything
    // else is folded, so "Ki" and "KI" both match "ki", and "1.5Ki" gives 1536.
    if (u != "m" && u != "M") std::transform(u.begin(), u.end(), u.begin(), ::tolower);
    Number mult(1);
    if (u.empty()) {
    } else if (u == "m") {
      mult = *Number::Parse("0.001");
    } else if (u == "k") {
      mult = Pow(1000, 1);
    } else if (u == "M") {
      mult = Pow(1000, 2);
    } else if (u == "g") {
      mult = Pow(1000, 3);
    } else if (u == "t") {
      mult = Pow(1000, 4);
    } else if (u == "p") {
      mult = Pow(1000, 5);
    } else if (u == "e") {
      mult = Pow(1000, 6);
    } else if (u == "ki") {
      mult = Pow(1024, 1);
    } else if (u == "mi") {
      mult = Pow(1024, 2);
    } else if (u == "gi") {
      mult = Pow(1024, 3);
    } else if (u == "ti") {
      mult = Pow(1024, 4);
    } else if (u == "pi") {
      mult = Pow(1024, 5);
    } else if (u == "ei") {
      mult = Pow(1024, 6);
    } else {
      return Err("unit not recognized");
    }
    return Value::Num(Number::Mul(*n, mult));
  });
  Def(r, "units.parse_bytes", {"string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    std::string s = StripQuotes(a[0].AsString()), num, unit;
    if (s.find(' ') != std::string::npos) return Err("spaces not allowed in resource strings");
    // Here the whole string is folded, so "m" and "M" both mean a million bytes, unlike in
    // units.parse.
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    SplitAmount(s, &num, &unit);
    if (num.empty()) return Err("no byte amount provided");
    auto n = ExponentInBound(num) ? Number::Parse(num) : std::nullopt;
    if (!n) return Err("could not parse byte amount to a number");
    // Each unit maps to a base and a power for Pow. The result is floored to whole bytes:
    // "1.0001kb" is 1000.1 and returns 1000.
    static const std::pair<const char*, std::pair<int, int>> kUnits[] = {
        {"", {1, 0}},       {"b", {1, 0}},     {"kb", {1000, 1}}, {"k", {1000, 1}},
        {"kib", {1024, 1}}, {"ki", {1024, 1}}, {"mb", {1000, 2}}, {"m", {1000, 2}},
        {"mib", {1024, 2}}, {"mi", {1024, 2}}, {"gb", {1000, 3}}, {"g", {1000, 3}},
        {"gib", {1024, 3}}, {"gi", {1024, 3}}, {"tb", {1000, 4}}, {"t", {1000, 4}},
        {"tib", {1024, 4}}, {"ti", {1024, 4}}, {"pb", {1000, 5}}, {"p", {1000, 5}},
        {"pib", {1024, 5}}, {"pi", {1024, 5}}, {"eb", {1000, 6}}, {"e", {1000, 6}},
        {"eib", {1024, 6}}, {"ei", {1024, 6}}};
    for (auto& [u, m] : kUnits)
      if (unit == u) return Value::Num(Number::Mul(*n, Pow(m.first, m.second)).Floor());
    return Err("byte unit {} not recognized", unit);
  });

  Def(r, "net.cidr_contains", {"string", "string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto net = ParseCidr(a[0].AsString(), false);
    if (!net) return Err("invalid CIDR address: {}", a[0].AsString());
    // The second operand may be a plain address, which is tested as a one-address network; the
    // first must have a prefix length.
    auto x = ParseCidr(a[1].AsString(), true);
    if (!x) return Err("invalid CIDR address: {}", a[1].AsString());
    return Value::Bool(CidrContains(*net, *x));
  });
  Def(r, "net.cidr_intersects", {"string", "string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto x = ParseCidr(a[0].AsString(), false), y = ParseCidr(a[1].AsString(), false);
    if (!x) return Err("invalid CIDR address: {}", a[0].AsString());
    if (!y) return Err("invalid CIDR address: {}", a[1].AsString());
    // Two prefix blocks either nest or are disjoint, so testing containment both ways covers every
    // overlap.
    return Value::Bool(CidrContains(*x, *y) || CidrContains(*y, *x));
  });
  Def(r, "net.cidr_is_valid", {"string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Bool(ParseCidr(a[0].AsString(), false).has_value());
  });
  Def(r, "net.cidr_merge", {"any"}, "set", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kArray) && !a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {set, array}");
    std::vector<Cidr> cs;
    for (const auto& x : a[0].Items()) {
      if (!x.Is(Kind::kString)) return Bad(1, a[0], "set of strings");
      auto c = ParseCidr(x.AsString(), false);
      if (!c) {
        auto ip = ParseIp(x.AsString());
        if (!ip) return Err("invalid CIDR address: {}", x.AsString());
        c = Cidr{*ip, ip->bits()};
        if (!ip->v6) {
          // A bare IPv4 address takes its classful mask.
          int first = ip->b[0];
          int len = first < 128 ? 8 : first < 192 ? 16 : 24;
          c = ParseCidr(x.AsString() + "/" + std::to_string(len), false);
        }
      }
      cs.push_back(*c);
    }
    // Drop covered networks, then join sibling halves until nothing changes.
    bool changed = true;
    // Each change erases one entry, so the loop ends. Scanning restarts after a change because the
    // erase shifts indexes and a joined network may now cover or pair with ones already passed.
    while (changed) {
      changed = false;
      for (size_t i = 0; i < cs.size() && !changed; ++i)
        for (size_t j = 0; j < cs.size() && !changed; ++j) {
          if (i == j) continue;
          // Duplicates contain each other, so this branch also reduces equal networks to one.
          if (CidrContains(cs[i], cs[j])) {
            cs.erase(cs.begin() + long(j));
            changed = true;
          } else if (cs[i].ip.v6 == cs[j].ip.v6 && cs[i].len == cs[j].len && cs[i].len > 0) {
            Cidr parent = cs[i];
            parent.len--;
            int bit = parent.len;
            parent.ip.b[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
            if (CidrContains(parent, cs[j]) && !(std::memcmp(cs[i].ip.b, cs[j].ip.b, 16) == 0)) {
              cs[i] = parent;
              cs.erase(cs.begin() + long(j));
              changed = true;
            }
          }
        }
    }
    std::vector<Value> out;
    for (const auto& c : cs) out.push_back(Value::Str(CidrText(c)));
    return Value::Set(std::move(out));
  });

  Def(r, "net.cidr_expand", {"string"}, "set", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto c = ParseCidr(a[0].AsString(), false);
    if (!c) return Err("invalid CIDR address: {}", a[0].AsString());
    int host_bits = c->ip.bits() - c->len;
    // The whole set is built in memory: bound it.
    constexpr int kMaxHostBits = 20;
    // Twenty host bits are 1048576 addresses, so the largest accepted blocks are an IPv4 /12 and
    // an IPv6 /108.
    if (host_bits > kMaxHostBits)
      return Err("{} holds more than {} addresses", a[0].AsString(), 1 << kMaxHostBits);
    std::vector<Value> out;
    Ip ip = c->ip;
    for (uint64_t i = 0; i < (uint64_t(1) << host_bits); ++i) {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.b, buf, sizeof buf);
      out.push_back(Value::Str(buf));
      for (int k = ip.bits() / 8 - 1; k >= 0 && ++ip.b[k] == 0; --k) {
      }
    }
    return Value::Set(std::move(out));
  });
  Def(r, "net.cidr_contains_matches", {"any", "any"}, "set", [](Ctx&, Args a) -> Out {
    // Entries as (key, address): a string is its own key; arrays and sets are
    // keyed by index or member, objects by key; a member may be a tuple whose
    // first element is the address.
    auto entries = [](const Value& v,
                      int pos) -> base::Result<std::vector<std::pair<Value, std::string>>> {
      std::vector<std::pair<Value, std::string>> out;
      auto addr = [&](const Value& key, const Value& x) -> base::Status {
        const Value* s = &x;
        // For a tuple only the address is taken from it; the key passed by the caller is kept, so
        // a tuple inside a set is reported whole.
        if (x.Is(Kind::kArray) && !x.Items().empty()) s = &x.Items()[0];
        if (!s->Is(Kind::kString))
          return base::Fail(OperandTypeError(pos, v, "one of {string, array, set, object}"));
        out.emplace_back(key, s->AsString());
        return base::Ok();
      };
      if (v.Is(Kind::kString)) {
        TRY(addr(v, v));
      } else if (v.Is(Kind::kArray)) {
        for (size_t i = 0; i < v.Items().size(); ++i)
          TRY(addr(Value::Int(int64_t(i)), v.Items()[i]));
      } else if (v.Is(Kind::kSet)) {
        for (const auto& x : v.Items()) TRY(addr(x, x));
      } else if (v.Is(Kind::kObject)) {
        for (const auto& [k, x] : v.Fields()) TRY(addr(k, x));
      } else {
        return base::Fail(OperandTypeError(pos, v, "one of {string, array, set, object}"));
      }
      return out;
    };
    auto nets = entries(a[0], 1);
    if (!nets) return std::unexpected(nets.error());
    auto hosts = entries(a[1], 2);
    if (!hosts) return std::unexpected(hosts.error());
    std::vector<Value> out;
    for (const auto& [nk, ns] : *nets) {
      auto net = ParseCidr(ns, false);
      if (!net) return Err("invalid CIDR address: {}", ns);
      for (const auto& [hk, hs] : *hosts) {
        // Hosts are parsed inside the network loop, so a malformed host raises an error only if
        // there is at least one network to test it against.
        auto h = ParseCidr(hs, true);
        if (!h) return Err("invalid CIDR address: {}", hs);
        // The result holds pairs of keys, not addresses: with two arrays, [0, 2] says that network
        // 0 contains host 2.
        if (CidrContains(*net, *h)) out.push_back(Value::Array({nk, hk}));
      }
    }
    return Value::Set(std::move(out));
  });

  Def(r, "semver.is_valid", {"any"}, "boolean", [](Ctx&, Args a) -> Out {
    // A value that is not a string is simply not a version, so the answer is false rather than a
    // type error.
    if (!a[0].Is(Kind::kString)) return Value::Bool(false);
    return Value::Bool(ParseSemVer(a[0].AsString()).has_value());
  });
  Def(r, "semver.compare", {"string", "string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto x = ParseSemVer(a[0].AsString());
    if (!x) return Err("operand 1: string {} is not a valid SemVer", a[0].ToString());
    auto y = ParseSemVer(a[1].AsString());
    if (!y) return Err("operand 2: string {} is not a valid SemVer", a[1].ToString());
    return Value::Int(CompareSemVer(*x, *y));
  });

  // Time.
  BuiltinDecl now;
  now.name = "time.now_ns";
  now.result = "number";
  now.nondeterministic = true;
  // The time comes from the evaluation context and not from the clock, so calls see the same
  // instant for as long as that field is unchanged.
  r->Register(now, [](Ctx& c, Args) -> Out { return Value::Int(c.now_ns); });
  Def(r, "time.parse_rfc3339_ns", {"string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto ns = ParseRfc3339(a[0].AsString());
    if (!ns)
      return Err("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", a[0].ToString());
    return Value::Int(*ns);
  });
  Def(r, "time.parse_duration_ns", {"string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    std::string err;
    auto d = ParseDuration(a[0].AsString(), &err);
    if (!d) return Err("{}", err);
    return Value::Int(*d);
  });
  Def(r, "time.add_date", {"number", "number", "number", "number"}, "number",
      [](Ctx&, Args a) -> Out {
        REGO_NUM(0);
        // All types are checked before any value is tested for being whole, so a non-number in the
        // last operand is reported ahead of a fraction in an earlier one.
        for (int i = 1; i < 4; ++i)
          if (!a[size_t(i)].Is(Kind::kNumber)) return Bad(i + 1, a[size_t(i)], "number");
        for (int i = 1; i < 4; ++i)
          if (!a[size_t(i)].AsNumber().IsInt())
            return std::unexpected(TypeError(fmt::format(
                "operand {} must be integer number but got floating-point number", i + 1)));
        auto ns = a[0].AsNumber().AsInt64();
        if (!ns) return Err("timestamp too big");
        std::tm tm = Gm(*ns);
        // Calendar fields stop at seconds, so the rest is carried separately. It is made
        // non-negative to match the rounding down in Gm: -1 ns is second -1 plus 999999999.
        int64_t frac = *ns % 1000000000;
        if (frac < 0) frac += 1000000000;
        tm.tm_year += int(*a[1].AsNumber().AsInt64());
        tm.tm_mon += int(*a[2].AsNumber().AsInt64());
        tm.tm_mday += int(*a[3].AsNumber().AsInt64());
        // timegm normalises fields that are out of range, so adding one month to 31 January 2023
        // gives 31 February, which becomes 3 March.
        __int128 out = (__int128)int64_t(timegm(&tm)) * 1000000000 + frac;
        if (out > INT64_MAX || out < INT64_MIN) return Err("time outside of valid range");
        return Value::Int(int64_t(out));
      });
  Def(r, "time.diff", {"any", "any"}, "array", [](Ctx&, Args a) -> Out {
    auto x = TimeArg(a[0]), y = TimeArg(a[1]);
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    int64_t p = *x, q = *y;
    // Ordering the two instants makes the result the same whichever operand is earlier.
    if (p > q) std::swap(p, q);
    std::tm A = Gm(p), B = Gm(q);
    int years = B.tm_year - A.tm_year, months = B.tm_mon - A.tm_mon, days = B.tm_mday - A.tm_mday;
    int hours = B.tm_hour - A.tm_hour, mins = B.tm_min - A.tm_min, secs = B.tm_sec - A.tm_sec;
    // Borrowing runs from seconds upward because each step can push the next larger field below
    // zero.
    if (secs < 0) secs += 60, --mins;
    if (mins < 0) mins += 60, --hours;
    if (hours < 0) hours += 24, --days;
    if (days < 0) {
      std::tm t{};
      t.tm_year = B.tm_year;
      t.tm_mon = B.tm_mon;
      // Day 0 normalises to the last day of the month before B's, so prev.tm_mday is the length of
      // that month, the number of days to borrow.
      t.tm_mday = 0;
      time_t tt = timegm(&t);
      std::tm prev{};
      gmtime_r(&tt, &prev);
      days += prev.tm_mday;
      --months;
    }
    if (months < 0) months += 12, --years;
    return Value::Array({Value::Int(years), Value::Int(months), Value::Int(days), Value::Int(hours),
                         Value::Int(mins), Value::Int(secs)});
  });

  BuiltinDecl uuid;
  uuid.name = "uuid.rfc4122";
  uuid.args = {"string"};
  uuid.result = "string";
  uuid.nondeterministic = true;
  r->Register(uuid, [](Ctx& c, Args a) -> Out {
    REGO_STR(0);
    // One UUID per key within one evaluation.
    std::string key = "uuid.rfc4122\0" + a[0].AsString();
    if (auto it = c.memo.find(key); it != c.memo.end()) return it->second;
    // One generator per thread, seeded on first use, avoids both locking and reseeding on each
    // call.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    unsigned char b[16];
    for (auto& x : b) x = uint8_t(rng());
    // These two lines set the fixed bits of a version 4 UUID: the third group starts with 4, and
    // the fourth with 8, 9, a or b. The other 122 bits stay random.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char buf[40];
    snprintf(buf, sizeof buf,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    Value v = Value::Str(buf);
    // The value is stored before returning so that a later call with this key finds it in the
    // memo. Moving key is fine here because it is not used again.
    c.memo.emplace(std::move(key), v);
    return v;
  });
  BuiltinDecl rt;
  rt.name = "opa.runtime";
  rt.result = "object";
  rt.nondeterministic = true;
  // Always an empty object, so policies that look up a field in it find nothing.
  r->Register(rt, [](Ctx&, Args) -> Out { return Value::Object({}); });
  Def(r, "trace", {"string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    // The message is not recorded anywhere; the call just yields true, so a rule body containing
    // it carries on.
    return Value::Bool(true);
  });
  BuiltinDecl hs;
  hs.name = "http.send";
  hs.args = {"object"};
  hs.result = "object";
  hs.nondeterministic = true;
  // The name is registered with its signature, but a call always ends in this error and no request
  // is sent.
  r->Register(hs,
              [](Ctx&, Args) -> Out { return Err("http.send is not available in this build"); });
}

}  // namespace rego
