// Unicode white space as the trace files read it: the White_Space set
// (tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
//
//   std::string_view id = TrimUnicodeSpace(piece);
#pragma once

#include <string_view>

#include "base/utf8.h"

namespace qb::trace::state {

using base::DecodeRune;
using base::IsUnicodeSpace;

// `s` without white space at either end.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace qb::trace::state
