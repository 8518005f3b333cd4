// Taking trace set-up out of a repository (or a folder outside git): what
// `trace uninstall` does, and what a trace run does before and after the
// command when the set-up is its own.
//
//   TRY(run::CleanupTrace(store, root, log));   // every part that failed, one a line
//   if (run::TraceRunOwnsState(store)) ...
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"

namespace qb::tracecmd::run {

// Git hooks, trace directory (stored local sessions stay), spec folder and
// every assistant's trace hooks; only names the trace itself uses are
// removed. The failures come back joined, one a line. The assistants in
// `restored` are left alone: their settings were just put back as they were.
base::Status CleanupTrace(const trace::state::Store& store, const std::filesystem::path& dir,
                          const base::Logger& log,
                          const std::vector<const trace::agent::Provider*>& restored = {});

// A repository store belongs to the run when no `trace init` prepared it,
// or when a run that did not finish left its marker.
bool TraceRunOwnsState(const trace::state::Store& store);

}  // namespace qb::tracecmd::run
