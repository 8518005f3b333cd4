// The `trace` command group and its hidden `hook` tree, which git and the
// coding assistants run as one short-lived process per event:
// `trace hook git <hook>` from the managed git hook scripts and
// `trace hook <assistant> <event>` from each assistant's hook configuration.
// Every leaf starts the hook log, then hands the event to one handler.
//
//   root->AddCommand(tracecmd::NewTraceCmd());
//   // quillbeam trace hook claude session-start < payload.json
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/command.h"
#include "trace/agent/provider.h"

namespace qb::tracecmd {

std::unique_ptr<cli::Command> NewTraceCmd();
std::unique_ptr<cli::Command> NewTraceHookCmd();
std::unique_ptr<cli::Command> NewTraceHookGitCmd();
std::unique_ptr<cli::Command> NewTraceHookClaudeCmd();
std::unique_ptr<cli::Command> NewTraceHookCursorCmd();
std::unique_ptr<cli::Command> NewTraceHookOpenCodeCmd();
std::unique_ptr<cli::Command> NewTraceHookCodexCmd();
std::unique_ptr<cli::Command> NewTraceHookCopilotCmd();
std::unique_ptr<cli::Command> NewTraceHookPiCmd();

// The action of every `session-start` leaf: the hook log, then the session
// handler with a credential check bound to `cmd`.
base::Status RunAgentSessionStart(cli::Command& cmd, trace::agent::Provider& provider);

}  // namespace qb::tracecmd
