// The canonical text of a Rego module: tabs, one blank line after the package,
// after the imports and between rules, spaces around operators, one expression
// a line in bodies, comments kept before (or after, on the same line) the
// code they were written with.
//
//   base::Result<std::string> out = rego::Format("p.rego", text);
//
// Formatting the output again gives the same text, and the output means what
// the input meant.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "rego/ast.h"

namespace rego {

struct FormatOptions {
  // Parse the text as version 0 when it does not parse as version 1 (the
  // output then keeps version 0 syntax).
  bool allow_v0 = true;
};

base::Result<std::string> Format(const std::string& file, std::string_view text,
                                 const FormatOptions& opts = {});

// The text of a parsed module; `source` is the text it was parsed from (it
// tells raw strings from quoted ones), may be empty.
std::string FormatModule(const Module& m, std::string_view source = {});

}  // namespace rego
