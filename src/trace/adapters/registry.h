// The registry of coding-assistant adapters: the fixed list, in the order
// the trace commands walk it, and the lookup by exact adapter name.
//
//   for (agent::Provider* p : adapters::RegisteredProviders()) ...
//   agent::Provider* claude = adapters::ProviderByName("claude-code");   // nullptr if unknown
#pragma once

#include <string_view>
#include <vector>

#include "trace/agent/provider.h"

namespace qb::trace::adapters {

const std::vector<agent::Provider*>& RegisteredProviders();
// Exact, case-sensitive; nullptr for a name no adapter has.
agent::Provider* ProviderByName(std::string_view name);

}  // namespace qb::trace::adapters
