// JSON from the network, parsed with a bound on nesting so that a hostile
// document cannot exhaust the stack.
//
//   nlohmann::json doc = TRY(oidc::ParseJSONBounded(body));
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace oidc {

inline constexpr int kMaxJSONDepth = 64;

base::Result<nlohmann::json> ParseJSONBounded(std::string_view text);

}  // namespace oidc
