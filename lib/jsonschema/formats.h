// Checks of the "format" values the validator knows. Unknown formats pass.
//
//   const FormatCheck* f = FindFormat("ipv4");
//   f && f("127.0.0.1");   // true
#pragma once

#include <string_view>

namespace jsonschema {

// True when the string is of the format. Only strings are checked.
using FormatCheck = bool(std::string_view);

// nullptr for a format we do not know.
const FormatCheck* FindFormat(std::string_view name);

}  // namespace jsonschema
