// The action behind `trace run`: one command (usually a coding assistant)
// wrapped so that the session inside it is traced, then attested to the
// control plane or stored on disk; the set-up it made is taken back and the
// assistants' settings files put back however the run ends. CleanupTrace
// removes every piece of trace set-up and is also `trace uninstall`.
//
//   TRY(run::TraceRun({.logger = log, .store = store, .dir = root,
//                      .providers = {"claude-code"}, .command = {"claude"}, .local = true}));
//   TRY(run::CleanupTrace(store, root, log));
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "frame/root.h"
#include "trace/state/store.h"
#include "tracecmd/run/cleanup.h"

namespace qb::tracecmd::run {

struct TraceRunOpts {
  base::Logger logger;
  trace::state::Store store;
  std::filesystem::path dir;  // the work-tree root, or the working folder outside git
  std::vector<std::string> providers;
  std::vector<std::string> command;
  std::string project_name;
  std::string organization;  // empty: the token's own
  std::string workflow_name;
  std::string project_version;  // empty: the latest
  std::string contract_name;
  bool contract_required = false;
  const frame::ActionsOpts* action_opts = nullptr;  // not needed in local mode
  std::string cli_version;
  bool local = false;
};

// Nil, a SubprocessExitError of the child, or a failure of the run.
base::Status TraceRun(const TraceRunOpts& opts);

}  // namespace qb::tracecmd::run
