// Completes a Rego policy with the default rules it leaves out, so that every
// policy answers the `result` document the engine reads.
//
//   std::string full = TRY(rego::InjectBoilerplate(src, "sbom-check"));
//   // a policy with only `violations` now also has result, skipped, ignore ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::policies::engine::rego {

// The source unchanged when it defines `result` and default rules for
// skip_reason, skipped, ignore, valid_input and violations; otherwise the
// missing default rules inserted after the package clause and imports (and
// the blank lines after them), each block followed by an empty line.
// `inserted`, when given, is told where the rows went: rows after
// `after_row` of the source are `count` rows further down.
struct InsertedRows {
  int after_row = 0;
  int count = 0;
};
base::Result<std::string> InjectBoilerplate(std::string_view source, const std::string& file_name,
                                            InsertedRows* inserted = nullptr);

// The text a parse failure shows: "<code> at line L, column C" for the first
// entry of the parser's error list, the code alone without a location,
// "invalid policy" for anything else. The parser's message is left out.
base::Error SanitizeParseError(const base::Error& err);

}  // namespace qb::policies::engine::rego
