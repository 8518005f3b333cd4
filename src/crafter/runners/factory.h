// Building a runner for a runner kind, and finding the runner of the
// current process.
//
//   auto runner = NewRunner(state.attestation().runner_type(), token, logger);
//   auto found = DiscoverRunner(token, logger);          // Generic when nothing matches
//   auto enforced = TRY(DiscoverAndEnforceRunner(contract_kind, dry_run, token, logger));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"
#include "crafter/runners/runner_options.h"

namespace qb::crafter::runners {

using RunnerFactory = std::function<std::unique_ptr<SupportedRunner>(const RunnerOptions&)>;

// One entry per runner kind that has a constructor; the unspecified kind
// has none. Built once, read-only afterwards.
const std::map<RunnerType, RunnerFactory>& RunnerFactories();

// The runner of `kind`; a kind without an entry gives Generic. It does not
// look at the environment.
std::unique_ptr<SupportedRunner> NewRunner(RunnerType kind, const RunnerOptions& opts);
std::unique_ptr<SupportedRunner> NewRunner(RunnerType kind, const std::string& auth_token,
                                           const base::Logger& logger);

// Dagger first (it runs inside other CI systems), then by kind number.
std::vector<RunnerType> SortDiscoveryOrder(std::vector<RunnerType> kinds);
// The kinds of the factory table in discovery order.
std::vector<RunnerType> RunnerDiscoveryOrder();

// Builds the runners in discovery order up to the first whose CheckEnv is
// true; Generic when none is. Nothing is cached between calls.
std::unique_ptr<SupportedRunner> DiscoverRunner(const RunnerOptions& opts);
std::unique_ptr<SupportedRunner> DiscoverRunner(const std::string& auth_token, base::Logger logger);

// Discovery, then the contract's requirement: `expected` unspecified, a dry
// run, or a match accept the runner; otherwise "runner not found KIND".
base::Result<std::unique_ptr<SupportedRunner>> DiscoverAndEnforceRunner(RunnerType expected,
                                                                        bool dry_run,
                                                                        const RunnerOptions& opts);
base::Result<std::unique_ptr<SupportedRunner>> DiscoverAndEnforceRunner(
    RunnerType expected, bool dry_run, const std::string& auth_token, base::Logger logger);

// One plain instance of every runner, built without reading anything, for
// questions about their variable lists.
std::vector<std::unique_ptr<SupportedRunner>> PlainRunners();

}  // namespace qb::crafter::runners
