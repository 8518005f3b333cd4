// The last word on every run: the organisation repair after a refused
// command and the mapping of a failure to its message and exit code.
//
//   cli::ExecuteResult r = Execute(*root, args);
//   if (!r.status) { auto o = ErrorInfo(r.status.error(), log); log.Error(o.message);
//   exit(o.exit_code); }
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "cli/command.h"

namespace qb::app {

// Runs the command line and the steps after it up to the organisation
// repair.
cli::ExecuteResult Execute(cli::Command& root, const cli::Args& args);

// An unknown flag pointed at the command's own help.
base::Error WithHelpTip(const cli::Command& cmd, base::Error err);

base::Error HandleOrganizationExecutionError(cli::Command* cmd, base::Error err);

struct ErrorOutcome {
  std::string message;
  int exit_code = 1;
};
ErrorOutcome ErrorInfo(const base::Error& err, const base::Logger& log);

}  // namespace qb::app
