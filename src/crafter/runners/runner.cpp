/*
 * Turns runner kinds and hosting environments into text, and resolves the fallback runner's
 * variables to none.
 */
#include "crafter/runners/runner.h"

namespace qb::crafter::runners {

std::string RunnerTypeName(RunnerType kind) {
  const std::string& name = workflowcontract::v1::CraftingSchema::Runner::RunnerType_Name(kind);
  // Protobuf returns an empty name for a number the enum does not define.
  if (name.empty()) return std::to_string(static_cast<int>(kind));
  return name;
}

std::string_view String(RunnerEnvironment env) {
  switch (env) {
    case RunnerEnvironment::kManaged:
      return "managed";
    case RunnerEnvironment::kSelfHosted:
      return "self-hosted";
    default:
      return "unknown";
  }
}

ResolvedEnvVars Generic::ResolveEnvVars() const {
  // An empty map rather than an absent one, since absent vars would signal failure.
  return ResolvedEnvVars{.vars = std::map<std::string, std::string>{}, .errors = {}};
}

}  // namespace qb::crafter::runners
