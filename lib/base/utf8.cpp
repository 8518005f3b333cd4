#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Text is mostly ASCII: eight bytes a step while no byte has its top bit.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

void AppendJsonString(std::string& out, std::string_view s, const JsonStringOptions& o) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char buf[7];
    if (c >= 0x80) {
      if (c == 0xE2 && o.escape_line_separators && i + 2 < s.size() &&
          static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + run, i - run);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
        continue;
      }
      if (!o.replace_invalid_utf8) {
        ++i;
        continue;
      }
      if (size_t n = Utf8SequenceLength(s, i); n > 0) {
        i += n;
        continue;
      }
      esc = "\xEF\xBF\xBD";
    } else {
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        case '\b':
          esc = o.short_escapes ? "\\b" : nullptr;
          break;
        case '\f':
          esc = o.short_escapes ? "\\f" : nullptr;
          break;
        case '<':
          esc = o.escape_html ? "\\u003c" : "";
          break;
        case '>':
          esc = o.escape_html ? "\\u003e" : "";
          break;
        case '&':
          esc = o.escape_html ? "\\u0026" : "";
          break;
        default:
          if (c >= 0x20) esc = "";
      }
      if (esc && !*esc) {  // a plain byte
        ++i;
        continue;
      }
      if (!esc) {
        buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = kHex[c >> 4],
        buf[5] = kHex[c & 15], buf[6] = 0;
        esc = buf;
      }
    }
    out.append(s.data() + run, i - run);
    out += esc;
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

char32_t DecodeRune(std::string_view s, size_t& len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  len = 1;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  if (c0 >= 0xc2 && c0 <= 0xdf && cont(1)) {
    len = 2;
    return char32_t(c0 & 0x1f) << 6 | (b(1) & 0x3f);
  }
  if (c0 >= 0xe0 && c0 <= 0xef && cont(1) && cont(2)) {
    char32_t r = char32_t(c0 & 0x0f) << 12 | char32_t(b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0xfffd;
    len = 3;
    return r;
  }
  if (c0 >= 0xf0 && c0 <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3f) << 12 |
                 char32_t(b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    if (r < 0x10000 || r > 0x10ffff) return 0xfffd;
    len = 4;
    return r;
  }
  return 0xfffd;
}

namespace {

// Each byte's value as a hex digit, or -1.
constexpr struct HexDigits {
  signed char of[256] = {};
  constexpr HexDigits() {
    for (int c = 0; c < 256; ++c) of[c] = -1;
    for (int c = '0'; c <= '9'; ++c) of[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) of[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) of[c] = static_cast<signed char>(c - 'A' + 10);
  }
} kHexDigits;

// The four hex digits of a \u escape at s[at].
bool Hex4(std::string_view s, size_t at, uint32_t& v) {
  if (at + 4 > s.size()) return false;
  const auto d = [&](size_t i) {
    return int(kHexDigits.of[static_cast<unsigned char>(s[at + i])]);
  };
  const int a = d(0), b = d(1), c = d(2), e = d(3);
  if ((a | b | c | e) < 0) return false;
  v = uint32_t(a << 12 | b << 8 | c << 4 | e);
  return true;
}

}  // namespace

namespace utf8_detail {

JsonEscape AppendUnicodeEscape(std::string& out, std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'u') return {};
  uint32_t cp;
  if (!Hex4(s, 2, cp)) return {};
  if (cp < 0xD800 || cp >= 0xE000) {
    AppendUtf8(out, cp);
    return {6};
  }
  uint32_t lo;
  if (cp < 0xDC00 && s.size() >= 12 && s[6] == '\\' && s[7] == 'u' && Hex4(s, 8, lo) &&
      lo >= 0xDC00 && lo < 0xE000) {
    AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
    return {12};
  }
  AppendUtf8(out, 0xFFFD);
  return {6, true};
}

}  // namespace utf8_detail

std::string EscapeControl(std::string_view text, bool keep_line_breaks) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1) {
      if (c == '\n') {
        out += keep_line_breaks ? "\n" : "\\n";
      } else if (keep_line_breaks && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        // A Windows line end is a line break too.
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r' && !keep_line_breaks) {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls, which terminals obey as escapes too.
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 0xF];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace base
