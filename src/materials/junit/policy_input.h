// The JUnit reports of a local file (one report or an archive of them) as
// the JSON document policies evaluate: the suites, nested as the reports
// nest them.
//
//   std::string input = TRY(junit::PolicyInputJSON("build/test-results.zip"));
#pragma once

#include <string>

#include "base/error.h"

namespace qb::materials::junit {

// Fails with "failed to ingest junit xml: <cause>", also when the suites
// nest deeper than a JSON reader takes.
base::Result<std::string> PolicyInputJSON(const std::string& path);

}  // namespace qb::materials::junit
