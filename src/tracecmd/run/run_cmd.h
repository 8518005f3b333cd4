// `trace run` and `trace uninstall`, the two commands over the run action.
//
//   trace->AddCommand(run::NewTraceRunCmd());
//   // quillbeam trace run --local -- claude
//   trace->AddCommand(run::NewTraceUninstallCmd());
#pragma once

#include <memory>

#include "cli/command.h"

namespace qb::tracecmd::run {

std::unique_ptr<cli::Command> NewTraceRunCmd();
std::unique_ptr<cli::Command> NewTraceUninstallCmd();

}  // namespace qb::tracecmd::run
