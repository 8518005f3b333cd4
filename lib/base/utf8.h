// UTF-8 checks, and JSON string quoting and unescaping, shared by the
// readers and writers of JSON text.
//
//   if (!base::IsValidUtf8(s)) s2 = base::ToValidUtf8(s);   // bad bytes → U+FFFD
//   base::AppendJsonString(out, "a<b", {.escape_html = true});  // "a\u003cb"
//   base::JsonEscape e = base::AppendJsonEscape(out, R"(\u00e9...)");  // é, e.length 6
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The length of the well-formed UTF-8 sequence starting at `s[i]` (1 for
// ASCII), or 0 when none starts there: overlong forms, surrogate halves and
// values past U+10FFFF are not well-formed.
size_t Utf8SequenceLength(std::string_view s, size_t i);

bool IsValidUtf8(std::string_view s);

// Unicode's White_Space set (tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
constexpr bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at the front of `s`; an invalid byte decodes
// as U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t& len);

// Appends the code point `cp` (at most U+10FFFF) encoded in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// `s` with every byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// A text from a peer made safe to print on a terminal: line breaks stay
// ("\r\n" becomes one), the other C0 and C1 control characters and DEL
// become "\xNN" or "\u00NN" (tabs "\t"), so no escape sequence reaches the
// terminal; bytes that are not UTF-8 become U+FFFD; everything else is kept.
// Without `keep_line_breaks` a line feed becomes "\n" and a carriage
// return "\r", for a text printed as one line.
std::string EscapeControl(std::string_view text, bool keep_line_breaks = true);

struct JsonStringOptions {
  // \b and \f written as such; otherwise as \u0008 and \u000c.
  bool short_escapes = true;
  // <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = false;
  // Each byte outside a well-formed sequence written as U+FFFD; otherwise
  // copied as it is.
  bool replace_invalid_utf8 = false;
  // U+2028 and U+2029 as \u2028 and \u2029: they end lines in JavaScript.
  bool escape_line_separators = false;
};

// Appends `s` quoted as a JSON string: '"' and '\' escaped, \n, \r and \t
// (and \b, \f) by their short escapes, other control bytes as \u00xx.
void AppendJsonString(std::string& out, std::string_view s, const JsonStringOptions& options = {});

// What AppendJsonEscape took from its text.
struct JsonEscape {
  size_t length = 0;            // bytes taken, the backslash included; 0: no valid escape
  bool lone_surrogate = false;  // half a surrogate pair without its partner, written as U+FFFD
};

// Decodes the JSON string escape at the front of `s` (its backslash first)
// and appends what it stands for to `out` in UTF-8. A \u escape of a high
// surrogate takes the low one's escape that follows it; a half without its
// partner becomes U+FFFD (the escape after it then stands alone), which a
// strict reader refuses by `lone_surrogate`. Rego's string literals take
// the same escapes.
inline JsonEscape AppendJsonEscape(std::string& out, std::string_view s);

namespace utf8_detail {
// What each escape letter of a one-letter escape stands for; 0 for none.
inline constexpr struct ShortEscapes {
  char of[256] = {};
  constexpr ShortEscapes() {
    of[int('"')] = '"';
    of[int('\\')] = '\\';
    of[int('/')] = '/';
    of[int('b')] = '\b';
    of[int('f')] = '\f';
    of[int('n')] = '\n';
    of[int('r')] = '\r';
    of[int('t')] = '\t';
  }
} kShortEscapes;
// The \u escapes, and anything that is no escape.
JsonEscape AppendUnicodeEscape(std::string& out, std::string_view s);
}  // namespace utf8_detail

// The one-letter escapes, most of a text's, are decoded inline.
inline JsonEscape AppendJsonEscape(std::string& out, std::string_view s) {
  if (s.size() >= 2 && s[0] == '\\') {
    if (const char c = utf8_detail::kShortEscapes.of[static_cast<unsigned char>(s[1])]) {
      out.push_back(c);
      return {2};
    }
  }
  return utf8_detail::AppendUnicodeEscape(out, s);
}

}  // namespace base
