// The git group of the hidden hook tree: the leaves that the managed git
// hook scripts run. Only pre-push can stop git (through its exit status);
// the other three never fail once they run.
#include <iostream>

#include "base/context.h"
#include "frame/build_info.h"
#include "frame/root.h"
#include "protoreg/protoreg.h"
#include "trace/config/settings.h"
#include "tracecmd/hook_log.h"
#include "tracecmd/hooks/commit_hooks.h"
#include "tracecmd/push/push.h"
#include "tracecmd/trace_cmd.h"

namespace qb::tracecmd {

namespace {

// Whether the push may go on is decided after the command, by the pre-push
// rule (ApplyPrePushPolicy): every failure here reaches it.
base::Status RunPrePush(cli::Command& cmd, const cli::Args& args) {
  InitHookLogger();
  // git runs the hook with the remote's name and address and writes the
  // pushed refs to standard input; a run by hand covers the current branch.
  // Empty input cannot tell them apart: git gives it when it refused every
  // ref itself.
  const bool run_by_git = args.size() == 2;
  const std::string remote = run_by_git ? args[1] : "";
  // git runs the hook for `git push --dry-run` too, which pushes nothing.
  if (run_by_git && push::GitPushIsDryRun()) {
    (void)push::ReadPushedRefs(std::cin);
    frame::ProcessLogger().Debug("dry run of git push, nothing attested");
    return base::Ok();
  }
  std::string storage = TRY(trace::config::LoadTraceStorageFromYML("."));
  // Local storage needs neither a login nor a control plane.
  if (storage == trace::config::kStorageLocal)
    return push::HandlePrePushHookLocal(std::cin, run_by_git, frame::Version(),
                                        frame::ProcessLogger(), remote);
  protoreg::RegisterAll();
  TRY(frame::EnsureActionOpts(cmd));
  return push::HandlePrePushHook(std::cin, run_by_git,
                                 {.logger = frame::ProcessLogger(),
                                  .mode = "coding",
                                  .actions_opts = frame::GlobalActionOpts(),
                                  .cli_version = frame::Version()},
                                 remote);
}

}  // namespace

std::unique_ptr<cli::Command> NewTraceHookGitCmd() {
  auto git = cli::Command::New({.use = "git", .short_help = "Handle git hook invocations"});
  git->AddCommand(cli::Command::New({
      .use = "commit-msg [msg-file]",
      .short_help = "Handle the commit-msg git hook",
      .args = cli::ExactArgs(1),
      .run =
          [](cli::Command&, const cli::Args& args) {
            InitHookLogger();
            return hooks::HandleCommitMsgHook(base::Context::Background(), args[0],
                                              frame::ProcessLogger());
          },
      .annotations = {{frame::kSkipActionOptsInit, "true"}},
  }));
  // The commit's handler needs no connection, and the full pre-run would
  // ask the control plane for the current context without a deadline (and
  // could write the user's settings) on every commit: a silent control
  // plane would hold each commit, and an unusable platform address would
  // fail the hook before its log started. Usage is still reported on every
  // commit.
  git->AddCommand(cli::Command::New({
      .use = "post-commit",
      .short_help = "Handle the post-commit git hook",
      .args = cli::ArbitraryArgs(),
      .run =
          [](cli::Command&, const cli::Args&) {
            InitHookLogger();
            return hooks::HandlePostCommitHook(base::Context::Background(), frame::ProcessLogger());
          },
      .annotations = {{frame::kSkipActionOptsInit, "true"},
                      {frame::kReportTelemetryAnyway, "true"}},
  }));
  git->AddCommand(cli::Command::New({
      .use = "post-rewrite",
      .short_help = "Handle the post-rewrite git hook",
      .args = cli::ArbitraryArgs(),
      .run =
          [](cli::Command&, const cli::Args&) {
            InitHookLogger();
            return hooks::HandlePostRewriteHook(frame::ProcessLogger());
          },
      .annotations = {{frame::kSkipActionOptsInit, "true"}},
  }));
  git->AddCommand(cli::Command::New({
      .use = "pre-push",
      .short_help = "Handle the pre-push git hook",
      .args = cli::ArbitraryArgs(),
      .run = RunPrePush,
      .annotations = {{frame::kPrePushHook, "true"}, {frame::kSkipActionOptsInit, "true"}},
  }));
  return git;
}

}  // namespace qb::tracecmd
