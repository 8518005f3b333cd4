#include "tracecmd/trace_cmd.h"

#include "tracecmd/init/init_cmd.h"
#include "tracecmd/run/run_cmd.h"

namespace qb::tracecmd {

std::unique_ptr<cli::Command> NewTraceCmd() {
  auto trace = cli::Command::New({
      .use = "trace",
      .short_help = "AI coding session tracing and attestation",
  });
  // The user's commands come first; the hook tree is for git and the
  // assistants only, so help does not list it.
  trace->AddCommand(init::NewTraceInitCmd());
  trace->AddCommand(run::NewTraceRunCmd());
  trace->AddCommand(run::NewTraceUninstallCmd());
  trace->AddCommand(NewTraceHookCmd());
  return trace;
}

std::unique_ptr<cli::Command> NewTraceHookCmd() {
  auto hook = cli::Command::New({
      .use = "hook",
      .short_help = "Internal: handle hook invocations",
      .hidden = true,
  });
  hook->AddCommand(NewTraceHookGitCmd());
  hook->AddCommand(NewTraceHookClaudeCmd());
  hook->AddCommand(NewTraceHookCursorCmd());
  hook->AddCommand(NewTraceHookOpenCodeCmd());
  hook->AddCommand(NewTraceHookCodexCmd());
  hook->AddCommand(NewTraceHookCopilotCmd());
  hook->AddCommand(NewTraceHookPiCmd());
  return hook;
}

}  // namespace qb::tracecmd
