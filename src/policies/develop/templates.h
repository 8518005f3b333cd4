// The files built into the executable for policy development: the init
// templates and the linter's default configuration.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qb::policies::develop {

// "templates/example-policy.rego", "templates/example-policy.yaml", ".regal.yaml".
base::Result<std::string_view> BuiltinFile(std::string_view name);

}  // namespace qb::policies::develop
