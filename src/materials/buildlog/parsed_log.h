// The records the build-log readers share: one build as a reader found it,
// before the report folds it with the others. Internal to buildlog/.
//
//   std::vector<ParsedLog> logs = TRY(ParseText(in, TextKind::kMSBuild, limits));
//   ParsedLog one = TRY(ParseBinlog(in, limits, /*whole_input=*/true));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "materials/buildlog/buildlog.h"

namespace qb::materials::buildlog {

struct ParsedLog {
  std::string source;
  std::string solution;
  std::string result;
  std::string format;
  Tool tool;
  std::vector<Diagnostic> diagnostics;
  std::optional<Counts> reported;
};

}  // namespace qb::materials::buildlog
