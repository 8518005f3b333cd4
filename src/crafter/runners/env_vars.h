// Reading a runner's variable list against the environment, the variables
// that identify a person, and the redaction modes an organisation picks.
//
//   ResolvedEnvVars r = ResolveEnvVars(runner.ListEnvVars(), env);
//   auto hidden = TRY(Names("custom", {"SECRET_A", "SECRET_B"}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"

namespace qb::crafter::runners {

// Every definition in order: a non-empty value is kept; an empty or unset
// one is left out and, unless optional, reported as "environment variable
// NAME cannot be resolved". Any error discards the whole map.
ResolvedEnvVars ResolveEnvVars(const std::vector<EnvVarDefinition>& definitions,
                               const EnvLookup& env);

// The identity variables of every runner, sorted, each once.
std::vector<std::string> KnownIdentityEnvVars();

// The redaction modes; the empty text counts as "none".
inline constexpr std::string_view kRedactionNone = "none";
inline constexpr std::string_view kRedactionKnownIdentity = "known-identity";
inline constexpr std::string_view kRedactionCustom = "custom";

// The variable names that `mode` hides ("custom": `custom_names`, checked).
base::Result<std::vector<std::string>> Names(std::string_view mode,
                                             const std::vector<std::string>& custom_names);

}  // namespace qb::crafter::runners
