// UTF-8 checks and JSON string quoting shared by the writers of JSON text.
//
//   if (!base::IsValidUtf8(s)) s2 = base::ToValidUtf8(s);   // bad bytes → U+FFFD
//   base::AppendJsonString(out, "a<b", {.escape_html = true});  // "a\u003cb"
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

// Appends the code point `cp` (at most U+10FFFF) encoded in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// `s` with every byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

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

}  // namespace base
