// What every runner constructor may use: the process's credential, the
// logger, the environment, the set-up deadline and the outside addresses
// (tests point the last ones at fakes).
//
//   RunnerOptions o{.logger = log, .env = MapEnv(vars)};
//   o.addresses.github_api = fake->url();
#pragma once

#include <chrono>
#include <string>

#include "base/log.h"
#include "crafter/runners/addresses.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"

namespace qb::crafter::runners {

// The deadline of every runner constructor that reaches the network: 15
// seconds from process start, not from the call, so that discovery late in
// a long process builds its runners without their tokens instead of
// waiting.
Deadline RunnerSetupDeadline();

// Where a Tekton task's pod finds its files; only tests change them.
struct TektonPaths {
  std::string detect_path = "/tekton/results";
  std::string results_dir = "/tekton/results";
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
};

struct RunnerOptions {
  std::string auth_token;  // the process's raw credential, empty when none
  base::Logger logger;
  EnvLookup env = ProcessEnv();
  Deadline setup_deadline = RunnerSetupDeadline();
  PlatformAddresses addresses;
  TektonPaths tekton;
};

}  // namespace qb::crafter::runners
