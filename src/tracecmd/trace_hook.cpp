// The assistant groups of the hidden hook tree: one leaf per hook event that
// an assistant's hook configuration runs, each handing the event to its
// handler with a fresh adapter of that assistant. Standard output carries
// only the adapter's reply (the assistant parses it); everything else goes
// through the hook log.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/scope.h"
#include "frame/root.h"
#include "protoreg/protoreg.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/pi/adapter.h"
#include "tracecmd/hook_log.h"
#include "tracecmd/hooks/session.h"
#include "tracecmd/hooks/tool_use.h"
#include "tracecmd/trace_cmd.h"
#include "tracecmd/trace_executor.h"

namespace qb::tracecmd {

namespace {

using trace::agent::Provider;
namespace adapters = trace::adapters;

using Action = std::function<base::Status(cli::Command& cmd)>;

// Shared by all assistant leaves: the pre-run leaves the action options alone, so a hook does not
// pay for a connection it may not need. Code that does need them has to call EnsureActionOpts
// itself, as the session-start check does.
const cli::Annotations kHookAnnotations = {{frame::kSkipActionOptsInit, "true"}};

// One leaf of a WrappedGroup. The action runs behind WrappedLeaf, which has started the hook log
// by then.
struct LeafRow {
  const char* use;
  const char* short_help;
  Action action;
};

// A leaf whose action starts the hook log itself (the claude, cursor and
// opencode leaves, which take any arguments and ignore them).
std::unique_ptr<cli::Command> SelfLoggingLeaf(const char* use, const char* short_help,
                                              Action action) {
  return cli::Command::New({
      .use = use,
      .short_help = short_help,
      .args = cli::ArbitraryArgs(),
      .run = [action](cli::Command& cmd, const cli::Args&) { return action(cmd); },
      .annotations = kHookAnnotations,
  });
}

// A leaf that refuses arguments and starts the hook log before its action
// (the codex, copilot and pi leaves).
std::unique_ptr<cli::Command> WrappedLeaf(const char* use, const char* short_help, Action action) {
  return cli::Command::New({
      .use = use,
      .short_help = short_help,
      .args = cli::NoArgs(),
      .run =
          [action](cli::Command& cmd, const cli::Args&) {
            // The actions ask for ProcessLogger() when they run, so the hook log has to be in
            // place first. A refused argument does not get this far and leaves no log.
            InitHookLogger();
            return action(cmd);
          },
      .annotations = kHookAnnotations,
  });
}

std::unique_ptr<cli::Command> Group(const char* use, const char* short_help) {
  return cli::Command::New({.use = use, .short_help = short_help});
}

// Takes no `log` switch because RunAgentSessionStart starts the hook log itself. Behind
// WrappedLeaf this means that InitHookLogger is called twice in one run, which it has to tolerate.
template <class A>
Action SessionStart() {
  return [](cli::Command& cmd) {
    A adapter;
    return RunAgentSessionStart(cmd, adapter);
  };
}

// Starts the hook log when `log` is set, then runs `handler` with a fresh
// adapter and the process-wide logger.
template <class A>
Action Handler(base::Status (*handler)(Provider&, const base::Logger&, std::istream&),
               bool log = true) {
  // The adapter is built when the leaf runs, not when the command tree is assembled. Pass `log` as
  // false only for leaves made by WrappedLeaf; with SelfLoggingLeaf nothing else would start the
  // log. The input stream is named explicitly because a function pointer carries no default
  // arguments.
  return [handler, log](cli::Command&) {
    if (log) InitHookLogger();
    A adapter;
    return handler(adapter, frame::ProcessLogger(), std::cin);
  };
}

// Builds a whole group from a table, adding the leaves in the order of the rows. The actions are
// copied into the commands, so the table may be a temporary.
std::unique_ptr<cli::Command> WrappedGroup(const char* use, const char* short_help,
                                           const std::vector<LeafRow>& rows) {
  auto group = Group(use, short_help);
  for (const LeafRow& row : rows)
    group->AddCommand(WrappedLeaf(row.use, row.short_help, row.action));
  return group;
}

// Ends the process at once, after the replies already written: an abandoned
// credential check may still be using the process-wide options and the
// connection they hold, so neither the post-run nor the exit-time
// destructors may run under it.
[[noreturn]] void EndWithCheckRunning() {
  // _exit writes out no buffers, so the C++ streams and then all C output streams are flushed by
  // hand. Without this the assistant could lose the reply it is waiting for.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

// Hands the handler a credential check as a callback; the handler decides whether to run it and
// how long to wait. After a successful handler the flags tell three cases apart: a check that was
// not entered (local storage) or has finished returns normally, while one that was entered and has
// not finished ends the process through EndWithCheckRunning.
base::Status RunAgentSessionStart(cli::Command& cmd, Provider& provider) {
  InitHookLogger();
  // The flags are atomic because an abandoned check can still be running, and setting them, while
  // this function reads them.
  struct CheckState {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
  };
  // Shared ownership: the callback holds its own reference, so the flags stay valid for a check
  // that outlives the handler's wait.
  auto state = std::make_shared<CheckState>();
  hooks::AuthCheck check = [&cmd, state](const base::Context& ctx,
                                         const std::string& organization) -> base::Status {
    // Set before any other work, so a check stuck in its very first step already counts as
    // running.
    state->entered = true;
    // Runs on every way out of the callback, including the early returns of TRY. A check that
    // failed quickly would otherwise look like one still running and cut the process short.
    base::ScopeExit finished([&] { state->finished = true; });
    // The registration and the options are set up here and not at the leaf's start, so a session
    // start without a check pays for neither. The options have to be ready before
    // OpenTraceExecutor, which reads the global ones.
    protoreg::RegisterAll();
    TRY(frame::EnsureActionOpts(cmd));
    auto executor = TRY(OpenTraceExecutor(ctx, organization));
    // The executor is needed only to prove that the credentials work. It is closed at once, and a
    // failure to close it becomes the result of the check.
    return executor->Close();
  };
  base::Status st = hooks::HandleAgentSessionStart(provider, check, frame::ProcessLogger());
  if (st && state->entered && !state->finished) EndWithCheckRunning();
  return st;
}

// SelfLoggingLeaf does not start the hook log, so the handlers here keep Handler's default of
// `log` = true.
std::unique_ptr<cli::Command> NewTraceHookClaudeCmd() {
  using A = adapters::claudecode::Adapter;
  auto group = Group("claude", "Handle Claude Code hook invocations");
  group->AddCommand(SelfLoggingLeaf(
      "session-start", "Capture session ID on Claude Code session start", SessionStart<A>()));
  group->AddCommand(
      SelfLoggingLeaf("user-prompt-submit",
                      "Remind Claude Code to capture new or changed specs at each user prompt",
                      Handler<A>(hooks::HandleAgentPromptSubmit)));
  group->AddCommand(SelfLoggingLeaf("session-end",
                                    "Clean up trace state on Claude Code session end",
                                    Handler<A>(hooks::HandleAgentSessionEnd)));
  group->AddCommand(SelfLoggingLeaf("pre-tool-use", "Snapshot file before Claude Code edit",
                                    Handler<A>(hooks::HandleAgentPreToolUse)));
  group->AddCommand(SelfLoggingLeaf("post-tool-use", "Record AI line ranges after Claude Code edit",
                                    Handler<A>(hooks::HandleAgentPostToolUse)));
  return group;
}

// Has no user-prompt-submit leaf, so that name is refused as an unknown command. Two leaves share
// the post-tool-use handler, one for file edits and one for shell commands.
std::unique_ptr<cli::Command> NewTraceHookCursorCmd() {
  using A = adapters::cursor::Adapter;
  auto group = Group("cursor", "Handle Cursor hook invocations");
  group->AddCommand(SelfLoggingLeaf("session-start", "Capture session ID on Cursor session start",
                                    SessionStart<A>()));
  group->AddCommand(SelfLoggingLeaf("session-end", "Clean up trace state on Cursor session end",
                                    Handler<A>(hooks::HandleAgentSessionEnd)));
  // Runs the same handler as post-tool-use below; telling the two payloads apart is not done in
  // this group.
  group->AddCommand(SelfLoggingLeaf("after-file-edit",
                                    "Record AI line ranges after Cursor file edit",
                                    Handler<A>(hooks::HandleAgentPostToolUse)));
  // Written out instead of using Handler<A>, which has no place for a reply before the handler.
  // The lambda therefore starts the log itself. If the reply cannot be written, TRY returns its
  // error and no snapshot is taken.
  group->AddCommand(
      SelfLoggingLeaf("pre-tool-use", "Snapshot the worktree before a Cursor shell command",
                      [](cli::Command&) -> base::Status {
                        InitHookLogger();
                        A adapter;
                        // The answer goes out before any trace work, so whatever the
                        // handler then does, Cursor is never kept waiting for it. It makes
                        // no decision: the user's own approval settings apply.
                        TRY(adapter.AllowToolUse());
                        return hooks::HandleAgentPreToolUse(adapter, frame::ProcessLogger());
                      }));
  group->AddCommand(SelfLoggingLeaf("post-tool-use",
                                    "Record AI line ranges after a Cursor shell command",
                                    Handler<A>(hooks::HandleAgentPostToolUse)));
  return group;
}

// The same five events and handlers as the claude group, with the opencode adapter in their place.
std::unique_ptr<cli::Command> NewTraceHookOpenCodeCmd() {
  using A = adapters::opencode::Adapter;
  auto group = Group("opencode", "Handle opencode hook invocations");
  group->AddCommand(SelfLoggingLeaf("session-start", "Capture session ID on opencode session start",
                                    SessionStart<A>()));
  group->AddCommand(SelfLoggingLeaf(
      "user-prompt-submit", "Remind opencode to capture new or changed specs at each user prompt",
      Handler<A>(hooks::HandleAgentPromptSubmit)));
  group->AddCommand(SelfLoggingLeaf("session-end", "Clean up trace state on opencode session end",
                                    Handler<A>(hooks::HandleAgentSessionEnd)));
  group->AddCommand(SelfLoggingLeaf("pre-tool-use", "Snapshot file before opencode edit",
                                    Handler<A>(hooks::HandleAgentPreToolUse)));
  group->AddCommand(SelfLoggingLeaf("post-tool-use", "Record AI line ranges after opencode edit",
                                    Handler<A>(hooks::HandleAgentPostToolUse)));
  return group;
}

// WrappedLeaf starts the hook log for each row, which is why the handlers are given false. The
// leaves refuse arguments: `codex session-start x` fails with an unknown command error.
std::unique_ptr<cli::Command> NewTraceHookCodexCmd() {
  using A = adapters::codex::Adapter;
  return WrappedGroup("codex", "Handle Codex hook invocations",
                      {
                          {"session-start", "Capture the Codex session", SessionStart<A>()},
                          {"user-prompt-submit", "Remind Codex to capture specs",
                           Handler<A>(hooks::HandleAgentPromptSubmit, false)},
                          {"pre-tool-use", "Snapshot files before a Codex tool",
                           Handler<A>(hooks::HandleAgentPreToolUse, false)},
                          {"post-tool-use", "Record changes after a Codex tool",
                           Handler<A>(hooks::HandleAgentPostToolUse, false)},
                          {"session-end", "Copy the completed Codex session",
                           Handler<A>(hooks::HandleAgentSessionEnd, false)},
                      });
}

// Has four rows where the codex group has five: there is no user-prompt-submit leaf. As in that
// group, false keeps the handlers from starting the log a second time.
std::unique_ptr<cli::Command> NewTraceHookCopilotCmd() {
  using A = adapters::copilot::Adapter;
  return WrappedGroup("copilot", "Handle GitHub Copilot hook invocations",
                      {
                          {"session-start", "Capture the Copilot session", SessionStart<A>()},
                          {"pre-tool-use", "Snapshot files before a Copilot tool",
                           Handler<A>(hooks::HandleAgentPreToolUse, false)},
                          {"post-tool-use", "Record changes after a Copilot tool",
                           Handler<A>(hooks::HandleAgentPostToolUse, false)},
                          {"session-end", "Copy the completed Copilot session",
                           Handler<A>(hooks::HandleAgentSessionEnd, false)},
                      });
}

namespace {

// Adds nothing to WrappedLeaf, so the Pi leaves refuse arguments and have the hook log started
// before their action.
std::unique_ptr<cli::Command> NewTraceHookPiActionCmd(const char* use, const char* short_help,
                                                      Action action) {
  return WrappedLeaf(use, short_help, std::move(action));
}

}  // namespace

// Because each leaf goes through WrappedLeaf, its handlers take false; a leaf added here with
// SelfLoggingLeaf would need the default instead.
std::unique_ptr<cli::Command> NewTraceHookPiCmd() {
  using A = adapters::pi::Adapter;
  auto group = Group("pi", "Handle Pi hook invocations");
  group->AddCommand(
      NewTraceHookPiActionCmd("session-start", "Capture Pi session start", SessionStart<A>()));
  group->AddCommand(NewTraceHookPiActionCmd("user-prompt-submit",
                                            "Add Pi's per-turn trace reminder",
                                            Handler<A>(hooks::HandleAgentPromptSubmit, false)));
  group->AddCommand(NewTraceHookPiActionCmd("session-end", "Capture Pi session end",
                                            Handler<A>(hooks::HandleAgentSessionEnd, false)));
  group->AddCommand(NewTraceHookPiActionCmd("pre-tool-use", "Snapshot before a Pi tool call",
                                            Handler<A>(hooks::HandleAgentPreToolUse, false)));
  group->AddCommand(NewTraceHookPiActionCmd("post-tool-use", "Record changes from a Pi tool call",
                                            Handler<A>(hooks::HandleAgentPostToolUse, false)));
  return group;
}

}  // namespace qb::tracecmd
