// Text helpers of the report readers: Unicode white-space trimming (what
// tools pad their cells and lines with) and a UTF-8 validity check.
//
//   std::string_view cell = TrimSpace(" Path\u00a0");   // "Path"
//   if (!ValidUTF8(line)) return Fail("input is not valid UTF-8 text");
#pragma once

#include <string_view>

namespace qb::materials {

// `s` without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and \t\n\v\f\r, U+0085, U+00A0 and the space and
// separator categories); invalid UTF-8 is never trimmed.
std::string_view TrimSpace(std::string_view s);

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

}  // namespace qb::materials
