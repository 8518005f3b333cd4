#include "jsonschema/formats.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jsonschema/regex.h"

namespace jsonschema {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly n ASCII digits at s[i..].
bool Digits(std::string_view s, size_t i, size_t n, int* out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[i + k])) return false;
    v = v * 10 + (s[i + k] - '0');
  }
  *out = v;
  return true;
}

// ---- dates and times (RFC 3339) ----

bool FullDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !Digits(s, 0, 4, &y) || s[4] != '-' || !Digits(s, 5, 2, &m) ||
      s[7] != '-' || !Digits(s, 8, 2, &d))
    return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

bool FullTime(std::string_view s) {
  int h, m, sec;
  if (s.size() < 9 || !Digits(s, 0, 2, &h) || s[2] != ':' || !Digits(s, 3, 2, &m) || s[5] != ':' ||
      !Digits(s, 6, 2, &sec))
    return false;
  size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int offset = 0;  // minutes east of UTC
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (s.size() != i + 6 || !Digits(s, i + 1, 2, &oh) || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59)
      return false;
    offset = (oh * 60 + om) * (s[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  if (h > 23 || m > 59 || sec > 60) return false;
  if (sec == 60) {
    // A leap second happens at 23:59:60 UTC only.
    int utc = ((h * 60 + m - offset) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool DateTime(std::string_view s) {
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return FullDate(s.substr(0, 10)) && FullTime(s.substr(11));
}

bool Duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  size_t i = 1;
  auto units = [&](std::string_view order, bool* any) {
    // A contiguous run of the units in `order`, each with digits.
    size_t pos = 0;
    bool started = false;
    while (i < s.size() && IsDigit(s[i])) {
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      if (i >= s.size()) return false;
      size_t u = order.find(s[i], pos);
      if (u == std::string_view::npos || (started && u != pos)) return false;
      (void)start;
      started = true;
      pos = u + 1;
      ++i;
    }
    *any = started;
    return true;
  };
  // Weeks stand alone.
  if (s.back() == 'W') {
    for (size_t k = 1; k + 1 < s.size(); ++k) {
      if (!IsDigit(s[k])) return false;
    }
    return s.size() > 2;
  }
  bool date_any = false, time_any = false;
  if (!units("YMD", &date_any)) return false;
  if (i < s.size()) {
    if (s[i] != 'T') return false;
    ++i;
    if (!units("HMS", &time_any) || !time_any) return false;
  }
  return i == s.size() && (date_any || time_any);
}

// ---- network names and addresses ----

bool Ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 4) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool Ipv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && IsHex(s[i])) ++i;
    size_t len = i - start;
    if (i < s.size() && s[i] == '.') {
      // A trailing IPv4 address counts as two groups.
      if (!Ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

// Decodes a Punycode label (RFC 3492) into code points.
bool Punycode(std::string_view in, std::vector<uint32_t>* out) {
  const uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  uint32_t n = 128, i = 0, bias = 72;
  size_t b = in.rfind('-');
  std::vector<uint32_t> cps;
  if (b != std::string_view::npos) {
    for (size_t k = 0; k < b; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
      cps.push_back(static_cast<unsigned char>(in[k]));
    }
    ++b;
  } else {
    b = 0;
  }
  for (size_t pos = b; pos < in.size();) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = base;; k += base) {
      if (pos >= in.size()) return false;
      char c = in[pos++];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= 'A' && c <= 'Z') {
        digit = c - 'A';
      } else {
        return false;
      }
      if (digit > (UINT32_MAX - i) / w) return false;
      i += digit * w;
      uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (base - t)) return false;
      w *= base - t;
    }
    uint32_t len = static_cast<uint32_t>(cps.size()) + 1;
    uint32_t delta = oldi == 0 ? (i - oldi) / damp : (i - oldi) / 2;
    delta += delta / len;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (((base - tmin + 1) * delta) / (delta + skew));
    if (i / len > 0x10FFFF - n) return false;
    n += i / len;
    i %= len;
    cps.insert(cps.begin() + i, n);
    ++i;
  }
  *out = std::move(cps);
  return true;
}

// Length of the Punycode encoding of `cps` (RFC 3492), the part of an
// A-label after "xn--".
size_t PunycodeLength(const std::vector<uint32_t>& cps) {
  const uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  size_t out = 0;
  uint32_t b = 0;
  for (uint32_t c : cps) b += c < 0x80;
  out = b + (b > 0 ? 1 : 0);
  uint32_t n = 128, delta = 0, bias = 72, h = b;
  while (h < cps.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : cps) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = base;; k += base) {
        uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
        if (q < t) break;
        ++out;
        q = (q - t) / (base - t);
      }
      ++out;
      // Adapt the bias.
      uint32_t d = h == b ? delta / damp : delta / 2;
      d += d / (h + 1);
      uint32_t k = 0;
      while (d > ((base - tmin) * tmax) / 2) {
        d /= base - tmin;
        k += base;
      }
      bias = k + (((base - tmin + 1) * d) / (d + skew));
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::vector<uint32_t> CodePoints(std::string_view s, bool* ok) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  *ok = true;
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      *ok = false;
      return out;
    }
    out.push_back(static_cast<uint32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

bool InRange(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }
bool Greek(uint32_t c) { return InRange(c, 0x370, 0x3FF) || InRange(c, 0x1F00, 0x1FFF); }
bool Hebrew(uint32_t c) { return InRange(c, 0x590, 0x5FF); }
bool Arabic(uint32_t c) { return InRange(c, 0x600, 0x6FF) || InRange(c, 0x750, 0x77F); }
bool KanaHan(uint32_t c) {
  return (InRange(c, 0x3040, 0x30FF) && c != 0x30FB) || InRange(c, 0x3400, 0x4DBF) ||
         InRange(c, 0x4E00, 0x9FFF) || InRange(c, 0x31F0, 0x31FF) || InRange(c, 0x20000, 0x2FFFF);
}

// The IDNA 2008 rules a label's code points must keep (RFC 5891, 5892), as
// far as tables of our own reach: disallowed characters, leading marks and
// the contextual rules.
bool IdnLabel(const std::vector<uint32_t>& cps) {
  if (cps.empty() || cps.size() > 63) return false;
  if (cps.front() == '-' || cps.back() == '-') return false;
  if (cps.size() >= 4 && cps[2] == '-' && cps[3] == '-') return false;
  auto cat = [](uint32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); };
  int c0 = cat(cps[0]);
  if (c0 == UTF8PROC_CATEGORY_MN || c0 == UTF8PROC_CATEGORY_MC || c0 == UTF8PROC_CATEGORY_ME)
    return false;
  bool arabic_indic = false, extended_indic = false;
  for (size_t i = 0; i < cps.size(); ++i) {
    uint32_t c = cps[i];
    uint32_t prev = i > 0 ? cps[i - 1] : 0;
    uint32_t next = i + 1 < cps.size() ? cps[i + 1] : 0;
    if (c < 0x80) {
      if (!(IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-'))
        return false;
      continue;
    }
    switch (c) {
      case 0x00B7:  // MIDDLE DOT between two 'l'
        if (prev != 'l' || next != 'l') return false;
        continue;
      case 0x0375:  // GREEK KERAIA before Greek
        if (!Greek(next)) return false;
        continue;
      case 0x05F3:
      case 0x05F4:  // GERESH, GERSHAYIM after Hebrew
        if (!Hebrew(prev)) return false;
        continue;
      case 0x30FB: {  // KATAKANA MIDDLE DOT with some kana or Han
        bool any = false;
        for (uint32_t o : cps) any = any || KanaHan(o);
        if (!any) return false;
        continue;
      }
      case 0x200D:  // ZERO WIDTH JOINER after a virama
        if (utf8proc_get_property(static_cast<utf8proc_int32_t>(prev))->combining_class != 9)
          return false;
        continue;
      case 0x200C:  // ZERO WIDTH NON-JOINER after a virama or between joining letters
        if (utf8proc_get_property(static_cast<utf8proc_int32_t>(prev))->combining_class != 9 &&
            !(Arabic(prev) && Arabic(next)))
          return false;
        continue;
      case 0x0640:
      case 0x07FA:
      case 0x302E:
      case 0x302F:
      case 0x3031:
      case 0x3032:
      case 0x3033:
      case 0x3034:
      case 0x3035:
      case 0x303B:
      case 0x3002:
      case 0xFF0E:
      case 0xFF61:
        return false;
      default:
        break;
    }
    if (InRange(c, 0x660, 0x669)) arabic_indic = true;
    if (InRange(c, 0x6F0, 0x6F9)) extended_indic = true;
    // Exceptions that are valid although their category is not.
    if (c == 0xDF || c == 0x3C2 || c == 0x6FD || c == 0x6FE || c == 0xF0B || c == 0x3007) continue;
    int k = cat(c);
    switch (k) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_ZS:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CN:
      case UTF8PROC_CATEGORY_SM:
      case UTF8PROC_CATEGORY_SC:
      case UTF8PROC_CATEGORY_SK:
      case UTF8PROC_CATEGORY_SO:
      case UTF8PROC_CATEGORY_PD:
      case UTF8PROC_CATEGORY_PS:
      case UTF8PROC_CATEGORY_PE:
      case UTF8PROC_CATEGORY_PI:
      case UTF8PROC_CATEGORY_PF:
      case UTF8PROC_CATEGORY_PO:
      case UTF8PROC_CATEGORY_PC:
        return false;
      default:
        break;
    }
  }
  return !(arabic_indic && extended_indic);
}

bool HostnameImpl(std::string_view s, bool idn) {
  if (s.empty()) return false;
  size_t start = 0;
  size_t total = 0;  // length in A-label form
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // A U-label's limit applies to its encoded form; its code points bound it.
    if (label.empty() || (ascii && label.size() > 63)) return false;
    if (ascii) {
      for (char c : label) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '-') return false;
      }
      if (label.front() == '-' || label.back() == '-') return false;
      bool alabel = label.size() > 4 && (label[0] == 'x' || label[0] == 'X') &&
                    (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
      if (alabel) {
        std::vector<uint32_t> cps;
        if (!Punycode(label.substr(4), &cps) || !IdnLabel(cps)) return false;
      }
    } else {
      if (!idn) return false;
      bool ok;
      std::vector<uint32_t> cps = CodePoints(label, &ok);
      if (!ok || !IdnLabel(cps)) return false;
      size_t alabel = 4 + PunycodeLength(cps);
      if (alabel > 63) return false;
      total += alabel - label.size();
    }
    total += label.size() + (dot == std::string_view::npos ? 0 : 1);
    if (total > 253) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool Hostname(std::string_view s) { return HostnameImpl(s, false); }

// The ideographic, fullwidth and halfwidth full stops separate labels too.
bool IdnHostname(std::string_view s) {
  std::string dotted(s);
  for (std::string_view stop : {"\u3002", "\uFF0E", "\uFF61"}) {
    for (size_t p; (p = dotted.find(stop)) != std::string::npos;)
      dotted.replace(p, stop.size(), ".");
  }
  return HostnameImpl(dotted, true);
}

bool EmailImpl(std::string_view s, bool idn) {
  if (s.empty()) return false;
  size_t at;
  if (s[0] == '"') {
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    if (i >= s.size() || i + 1 >= s.size() || s[i + 1] != '@') return false;
    at = i + 1;
  } else {
    at = s.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view local = s.substr(0, at);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
      return false;
    static constexpr std::string_view kAtext = "!#$%&'*+-/=?^_`{|}~.";
    for (char c : local) {
      if (!IsAlpha(c) && !IsDigit(c) && kAtext.find(c) == std::string_view::npos &&
          !(idn && static_cast<unsigned char>(c) >= 0x80))
        return false;
    }
  }
  std::string_view domain = s.substr(at + 1);
  if (domain.empty()) return false;
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    std::string_view lit = domain.substr(1, domain.size() - 2);
    if (lit.starts_with("IPv6:")) return Ipv6(lit.substr(5));
    return Ipv4(lit);
  }
  return HostnameImpl(domain, idn);
}

bool Email(std::string_view s) { return EmailImpl(s, false); }
bool IdnEmail(std::string_view s) { return EmailImpl(s, true); }

// ---- URIs and IRIs (RFC 3986, 3987) ----

class UriParser {
 public:
  UriParser(std::string_view s, bool iri) : s_(s), iri_(iri) {}

  bool Absolute() {
    if (!Scheme()) return false;
    return Hier(true) && Rest();
  }
  bool Reference() {
    size_t save = i_;
    if (Scheme() && Hier(true) && Rest()) return true;
    i_ = save;
    return Hier(false) && Rest();
  }

 private:
  bool Unreserved(char c) const {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
           (iri_ && static_cast<unsigned char>(c) >= 0x80);
  }
  // A table: this runs for every character of every URI a document holds.
  static bool SubDelim(char c) {
    static constexpr std::array<bool, 256> kSubDelims = [] {
      std::array<bool, 256> t{};
      for (char d : std::string_view("!$&'()*+,;=")) t[static_cast<unsigned char>(d)] = true;
      return t;
    }();
    return kSubDelims[static_cast<unsigned char>(c)];
  }

  // One character of the class, or a percent escape; advances on success.
  template <class F>
  bool Char(F allowed) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '%') {
      if (i_ + 2 < s_.size() && IsHex(s_[i_ + 1]) && IsHex(s_[i_ + 2])) {
        i_ += 3;
        return true;
      }
      bad_ = true;
      return false;
    }
    if (Unreserved(c) || allowed(c)) {
      ++i_;
      return true;
    }
    return false;
  }

  bool Scheme() {
    size_t j = 0;
    if (s_.empty() || !IsAlpha(s_[0])) return false;
    while (j < s_.size() &&
           (IsAlpha(s_[j]) || IsDigit(s_[j]) || s_[j] == '+' || s_[j] == '-' || s_[j] == '.'))
      ++j;
    if (j >= s_.size() || s_[j] != ':') return false;
    i_ = j + 1;
    return true;
  }

  bool Pchars(bool no_colon = false) {
    while (Char([&](char c) { return SubDelim(c) || c == '@' || (!no_colon && c == ':'); })) {
    }
    return !bad_;
  }

  bool Path(bool allow_colon_first) {
    // First segment, then "/" segments.
    if (!Pchars(!allow_colon_first)) return false;
    if (!allow_colon_first && i_ < s_.size() && s_[i_] == ':') return false;
    while (i_ < s_.size() && s_[i_] == '/') {
      ++i_;
      if (!Pchars()) return false;
    }
    return true;
  }

  bool Authority() {
    // A loop, not find_first_of, which calls memchr on the set for every
    // character: this runs for every URI of a document.
    size_t end = i_;
    while (end < s_.size() && s_[end] != '/' && s_[end] != '?' && s_[end] != '#') ++end;
    std::string_view auth = s_.substr(i_, end - i_);
    size_t at = auth.find('@');
    if (at != std::string_view::npos) {
      UriParser u(auth.substr(0, at), iri_);
      while (u.Char([](char c) { return SubDelim(c) || c == ':'; })) {
      }
      if (u.bad_ || u.i_ != at) return false;
      auth.remove_prefix(at + 1);
    }
    std::string_view port;
    if (auth.starts_with('[')) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view lit = auth.substr(1, close - 1);
      bool ok = Ipv6(lit);
      if (!ok && (lit.starts_with('v') || lit.starts_with('V'))) {
        size_t dot = lit.find('.');
        ok = dot != std::string_view::npos && dot > 1 && dot + 1 < lit.size();
        for (size_t k = 1; ok && k < dot; ++k) ok = IsHex(lit[k]);
      }
      if (!ok) return false;
      auth.remove_prefix(close + 1);
      if (!auth.empty() && auth[0] != ':') return false;
      port = auth;
    } else {
      size_t colon = auth.find(':');
      std::string_view host = auth.substr(0, colon);
      UriParser h(host, iri_);
      while (h.Char([](char c) { return SubDelim(c); })) {
      }
      if (h.bad_ || h.i_ != host.size()) return false;
      if (colon != std::string_view::npos) port = auth.substr(colon);
    }
    if (!port.empty()) {
      for (size_t k = 1; k < port.size(); ++k) {
        if (!IsDigit(port[k])) return false;
      }
    }
    i_ = end;
    return true;
  }

  bool Hier(bool after_scheme) {
    if (s_.substr(i_).starts_with("//")) {
      i_ += 2;
      if (!Authority()) return false;
      while (i_ < s_.size() && s_[i_] == '/') {
        ++i_;
        if (!Pchars()) return false;
      }
      return true;
    }
    return Path(after_scheme || (i_ < s_.size() && s_[i_] == '/'));
  }

  bool Rest() {
    if (i_ < s_.size() && s_[i_] == '?') {
      ++i_;
      while (Char(
          [&](char c) { return SubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?'; })) {
      }
    }
    if (i_ < s_.size() && s_[i_] == '#') {
      ++i_;
      while (Char(
          [&](char c) { return SubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?'; })) {
      }
    }
    return !bad_ && i_ == s_.size();
  }

  std::string_view s_;
  bool iri_;
  size_t i_ = 0;
  bool bad_ = false;
};

bool Uri(std::string_view s) { return UriParser(s, false).Absolute(); }
bool UriReference(std::string_view s) { return UriParser(s, false).Reference(); }
bool Iri(std::string_view s) { return UriParser(s, true).Absolute(); }
bool IriReference(std::string_view s) { return UriParser(s, true).Reference(); }

bool UriTemplate(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '{') {
      size_t close = s.find('}', i);
      if (close == std::string_view::npos) return false;
      std::string_view e = s.substr(i + 1, close - i - 1);
      if (!e.empty() && std::string_view("+#./;?&=,!@|").find(e[0]) != std::string_view::npos)
        e.remove_prefix(1);
      if (e.empty()) return false;
      size_t start = 0;
      while (true) {
        size_t comma = e.find(',', start);
        std::string_view spec =
            e.substr(start, comma == std::string_view::npos ? comma : comma - start);
        std::string_view name = spec, mod;
        size_t m = spec.find_first_of(":*");
        if (m != std::string_view::npos) {
          name = spec.substr(0, m);
          mod = spec.substr(m);
        }
        if (name.empty() || name.front() == '.' || name.back() == '.' ||
            name.find("..") != std::string_view::npos)
          return false;
        for (size_t k = 0; k < name.size(); ++k) {
          char n = name[k];
          if (n == '%') {
            if (k + 2 >= name.size() || !IsHex(name[k + 1]) || !IsHex(name[k + 2])) return false;
            k += 2;
          } else if (!IsAlpha(n) && !IsDigit(n) && n != '_' && n != '.') {
            return false;
          }
        }
        if (mod == "*") {
        } else if (!mod.empty()) {
          std::string_view len = mod.substr(1);
          if (len.empty() || len.size() > 4 || len[0] == '0') return false;
          for (char d : len) {
            if (!IsDigit(d)) return false;
          }
          if (len.size() == 4 && len > "9999") return false;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      i = close;
      continue;
    }
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '|' || c == '}')
      return false;
  }
  return true;
}

bool Uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

bool JsonPointer(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool RelativeJsonPointer(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  return rest == "#" || JsonPointer(rest);
}

bool RegexFormat(std::string_view s) { return Regex::IsValidEcma(s); }

}  // namespace

const FormatCheck* FindFormat(std::string_view name) {
  static const std::pair<std::string_view, FormatCheck*> kFormats[] = {
      {"date-time", DateTime},
      {"date", FullDate},
      {"time", FullTime},
      {"duration", Duration},
      {"email", Email},
      {"idn-email", IdnEmail},
      {"hostname", Hostname},
      {"idn-hostname", IdnHostname},
      {"ipv4", Ipv4},
      {"ipv6", Ipv6},
      {"uri", Uri},
      {"uri-reference", UriReference},
      {"iri", Iri},
      {"iri-reference", IriReference},
      {"uri-template", UriTemplate},
      {"uuid", Uuid},
      {"json-pointer", JsonPointer},
      {"relative-json-pointer", RelativeJsonPointer},
      {"regex", RegexFormat},
  };
  for (const auto& [n, f] : kFormats) {
    if (n == name) return f;
  }
  return nullptr;
}

}  // namespace jsonschema
