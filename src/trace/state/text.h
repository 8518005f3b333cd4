// Unicode white space as the trace files read it: the White_Space set
// (tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
//
//   std::string_view id = TrimUnicodeSpace(piece);
#pragma once

#include <string_view>

namespace qb::trace::state {

constexpr bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at the front of `s`; an invalid byte decodes
// as U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t& len);

// `s` without white space at either end.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace qb::trace::state
