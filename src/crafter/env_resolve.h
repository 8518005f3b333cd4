// The environment variables an attestation records: the runner's own
// (unless switched off at init), then the contract's allow-list from the
// process environment, with the values of the redacted names replaced by
// "[REDACTED]". An allow-listed variable that is a credential (this tool's
// or the CI's, or any value the secret rules flag) must be present but is
// recorded as "[REDACTED]", with one warning. Also refreshes the runner
// facts of the state.
//
//   TRY(ResolveEnvVars({.state = &vs, .runner = runner.get(), .store = &store,
//                       .logger = log}, attestation_id));
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"
#include "crafter/state_manager.h"

namespace qb::crafter {

inline constexpr std::string_view kRedactedValue = "[REDACTED]";

// "the runner environment doesn't match the required runner type", wrapped
// when the runner's CheckEnv is false.
const base::Error& ErrRunnerContextMismatch();

// What the step works on: the crafter's loaded state, its runner and store.
struct EnvResolveContext {
  VersionedCraftingState* state = nullptr;  // absent: ErrStateNotLoaded
  const runners::SupportedRunner* runner = nullptr;
  StateManager* store = nullptr;
  base::Logger logger;
  runners::EnvLookup env = runners::ProcessEnv();  // read for the allow-list
  Deadline deadline = kNoDeadline;
};

// Fills the attestation's env_vars (replaced as a whole) and
// runner_environment, then writes the state under `attestation_id`. Any
// failure before the write leaves the state as it was.
base::Status ResolveEnvVars(const EnvResolveContext& ctx, std::string_view attestation_id);

}  // namespace qb::crafter
