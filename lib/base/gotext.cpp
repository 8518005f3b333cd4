#include "base/gotext.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace base {
namespace {

bool IsPrintableRune(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xf];
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// The first `max` bytes or fewer, not ending inside a UTF-8 sequence.
std::string_view CutPrefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back over continuation bytes to the start of the cut character.
  size_t back = 0;
  while (n > 0 && back < 4 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n, ++back;
  if (back == 4) n = max;  // no character there: not UTF-8, cut where asked
  return s.substr(0, n);
}

}  // namespace

std::string CutText(std::string_view s, size_t max) {
  std::string_view kept = CutPrefix(s, max);
  if (kept.size() == s.size()) return std::string(s);
  return std::string(kept) + "...";
}

std::string QuoteCut(std::string_view s, size_t max) {
  std::string_view kept = CutPrefix(s, max);
  if (kept.size() == s.size()) return Quote(s);
  return Quote(kept) + "...";
}

namespace {

// One character of a Go quoted literal, escaping `quote`, the delimiter.
void AppendQuotedRune(std::string& out, int32_t r, char quote) {
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  static constexpr std::pair<int32_t, const char*> kEscapes[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
  for (const auto& [c, text] : kEscapes)
    if (r == c) {
      out += text;
      return;
    }
  if (IsPrintableRune(r)) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(r, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  } else if (r < 0x80) {
    out += "\\x";
    AppendHex(out, static_cast<uint32_t>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, static_cast<uint32_t>(r), 4);
  } else {
    out += "\\U";
    AppendHex(out, static_cast<uint32_t>(r), 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, s.size() - i, &r);
    if (n <= 0) {
      out += "\\x";
      AppendHex(out, p[i], 2);
      ++i;
      continue;
    }
    i += static_cast<size_t>(n);
    AppendQuotedRune(out, r, '"');
  }
  out += '"';
  return out;
}

std::string QuoteRune(int64_t c) {
  bool valid = c >= 0 && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
  std::string out = "'";
  AppendQuotedRune(out, valid ? static_cast<int32_t>(c) : 0xfffd, '\'');
  return out + "'";
}

Result<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return Fail("invalid syntax");
  if (s.front() == '`' && s.back() == '`') {
    s = s.substr(1, s.size() - 2);
    if (s.find('`') != std::string_view::npos) return Fail("invalid syntax");
    std::string raw;
    raw.reserve(s.size());
    for (char c : s)
      if (c != '\r') raw += c;  // raw strings drop carriage returns
    return raw;
  }
  if (s.front() != '"' || s.back() != '"') return Fail("invalid syntax");
  s = s.substr(1, s.size() - 2);
  if (s.find_first_of("\\\"\n") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto hex = [&](size_t& i, int n) -> Result<uint32_t> {
    if (i + n > s.size()) return Fail("invalid syntax");
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      int d = digit(s[i++]);
      if (d < 0) return Fail("invalid syntax");
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
  };
  // Surrogate halves and values past U+10FFFF are not runes.
  auto put_rune = [&](uint32_t r) -> Status {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return Fail("invalid syntax");
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return Ok();
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i++];
    if (c == '"' || c == '\n') return Fail("invalid syntax");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return Fail("invalid syntax");
    char e = s[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
        out += static_cast<char>(TRY(hex(i, 2)));
        break;
      case 'u':
        TRY(put_rune(TRY(hex(i, 4))));
        break;
      case 'U':
        TRY(put_rune(TRY(hex(i, 8))));
        break;
      default: {
        // Three octal digits, at most \377.
        if (e < '0' || e > '7' || i + 2 > s.size()) return Fail("invalid syntax");
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = s[i++];
          if (d < '0' || d > '7') return Fail("invalid syntax");
          v = v * 8 + (d - '0');
        }
        if (v > 255) return Fail("invalid syntax");
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

std::string FormatList(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;  // position of the decimal point
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (dp <= 0) {
    out += "0.";
    out.append(-dp, '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(dp - nd, '0');
  } else {
    out.append(digits, 0, dp);
    out += '.';
    out.append(digits, dp);
  }
  return out;
}

namespace {

struct Civil {
  std::tm tm{};
  int64_t nanos = 0;
};

Civil ToCivil(TimePoint t) {
  // On the counts, not the durations: the earliest nanosecond times have a
  // whole second that nanoseconds cannot hold.
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  // The calendar from the day count, not gmtime_r: glibc's first call of it
  // loads the local time zone file, which a UTC text never needs.
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Days since 0000-03-01 in 400-year eras, so that a leap day ends a year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  Civil c;
  c.nanos = nanos;
  c.tm.tm_year = static_cast<int>(year - 1900);
  c.tm.tm_mon = static_cast<int>(month - 1);
  c.tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.tm.tm_hour = static_cast<int>(rem / 3600);
  c.tm.tm_min = static_cast<int>(rem / 60 % 60);
  c.tm.tm_sec = static_cast<int>(rem % 60);
  return c;
}

std::string FormatCivil(const Civil& c) {
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                  c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  if (c.nanos) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) {
  Civil c = ToCivil(t);
  return FormatCivil(c);
}

std::string FormatRFC3339(TimePoint t) {
  // The fraction is dropped from the civil time rather than by flooring the
  // time point: the earliest ones have no whole second nanoseconds can hold.
  Civil c = ToCivil(t);
  c.nanos = 0;
  return FormatCivil(c);
}

int64_t SecondsBetween(TimePoint from, TimePoint to) {
  // In 128 bits: the times' distance may be more nanoseconds than 64 bits
  // hold, never more seconds.
  __int128 nanos =
      static_cast<__int128>(to.time_since_epoch().count()) - from.time_since_epoch().count();
  return static_cast<int64_t>(nanos / 1'000'000'000);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: invalid RFC 3339 time", Quote(s)); };
  int y, mo, d, h, mi, se;
  if (s.size() < 20) return bad();
  // Digits only: from_chars would take a sign.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t k = pos; k < pos + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) nanos *= 10;
  }
  if (i >= s.size()) return bad();
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (i + 6 != s.size() || !num(i + 1, 2, oh) || s[i + 3] != ':' || !num(i + 4, 2, om))
      return bad();
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
    return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  int64_t secs = timegm(&tm) - offset;
  // A TimePoint counts nanoseconds in 64 bits, about the years 1678 to 2261.
  // Any year is a valid time (Go's zero time is the year 1): one beyond that
  // range stands at the nearest end of it.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kMaxSeconds) return TimePoint::min();
  if (secs > kMaxSeconds) return TimePoint::max();
  return TimePoint(std::chrono::seconds(secs) + Nanos(nanos));
}

std::string FormatTableDate(TimePoint t) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = ToCivil(t);
  return fmt::format("{:02} {} {:02} {:02}:{:02} UTC", c.tm.tm_mday, kMonths[c.tm.tm_mon],
                     c.tm.tm_year % 100, c.tm.tm_hour, c.tm.tm_min);
}

namespace {

// Writes v/10^prec with trailing zeros (and a bare point) dropped.
std::string FracText(uint64_t v, int prec) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) <= prec) s.insert(0, prec - s.size() + 1, '0');
  std::string whole = s.substr(0, s.size() - prec);
  std::string frac = s.substr(s.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Nanos d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = FracText(u, 3) + "\u00b5s";
    else
      out = FracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = FracText(s * 1000000000ULL + frac, 9) + "s";
    if (h)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m)
      out = std::to_string(m) + "m" + sec;
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

Result<Nanos> ParseDuration(std::string_view orig) {
  // Integer arithmetic throughout, so every value up to the int64 limits
  // reads back exactly.
  auto bad = [&] { return Failf("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return bad();
  const uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!is_digit(s[0]) && s[0] != '.') return bad();
    uint64_t whole = 0;
    size_t i = 0;
    bool any = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (whole > (kLimit - 1) / 10) return bad();
      whole = whole * 10 + (s[i] - '0');
      any = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && is_digit(s[i]); ++i) {
        any = true;
        if (scale > (kLimit - 1) / 10) continue;  // digits beyond precision
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
      }
    }
    if (!any) return bad();
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !is_digit(s[j]) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    uint64_t mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      mul = 1000;
    else if (unit == "ms")
      mul = 1000000;
    else if (unit == "s")
      mul = 1000000000;
    else if (unit == "m")
      mul = 60ULL * 1000000000;
    else if (unit == "h")
      mul = 3600ULL * 1000000000;
    else if (unit.empty())
      return Failf("time: missing unit in duration {}", Quote(orig));
    else
      return Failf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    if (whole > kLimit / mul) return bad();
    uint64_t v = whole * mul;
    if (frac) {
      long double f = static_cast<long double>(frac) * mul / scale;
      v += static_cast<uint64_t>(f);
      if (v > kLimit) return bad();
    }
    total += v;
    if (total > kLimit) return bad();
  }
  if (neg) return Nanos(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  if (total > kLimit - 1) return bad();
  return Nanos(static_cast<int64_t>(total));
}

std::string FormatHumanBytes(uint64_t n) {
  static const char kUnits[] = {'B', 'K', 'M', 'G', 'T', 'P', 'E'};
  if (n == 0) return "0B";
  int u = 0;
  long double v = static_cast<long double>(n);
  while (u < 6 && v >= 1024) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return std::to_string(n) + "B";
  std::string s = fmt::format("{:.1f}", static_cast<double>(v));
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s + kUnits[u];
}

Result<uint64_t> ParseHumanBytes(std::string_view orig) {
  std::string_view s = orig;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == 0) return Failf("invalid size {}", Quote(orig));
  long double v;
  try {
    v = std::stold(std::string(s.substr(0, i)));
  } catch (...) {
    return Failf("invalid size {}", Quote(orig));
  }
  std::string unit;
  for (char c : s.substr(i))
    if (c != ' ') unit += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unit.size() > 1 && unit.ends_with("IB"))
    unit.resize(unit.size() - 2);
  else if (unit.size() > 1 && unit.back() == 'B')
    unit.pop_back();
  static const std::string_view kUnits = "BKMGTPE";
  if (unit.size() != 1 || kUnits.find(unit[0]) == std::string_view::npos)
    return Failf("invalid size {}: a unit (B, K, M, G, T, P, E) is required", Quote(orig));
  long double mul = std::pow(1024.0L, static_cast<int>(kUnits.find(unit[0])));
  long double total = v * mul;
  if (total >= 1.8446744073709552e19L) return Failf("invalid size {}: too large", Quote(orig));
  return static_cast<uint64_t>(total);
}

}  // namespace base
