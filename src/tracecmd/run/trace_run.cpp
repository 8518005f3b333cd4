#include "tracecmd/run/trace_run.h"

#include <unistd.h>

#include "base/scope.h"
#include "frame/build_info.h"
#include "frame/errors.h"
#include "trace/adapters/registry.h"
#include "trace/githooks/hooks.h"
#include "trace/state/fsio.h"
#include "tracecmd/executor/executor.h"
#include "tracecmd/init/trace_executor.h"
#include "tracecmd/push/push.h"
#include "tracecmd/run/child.h"
#include "tracecmd/run/run_marker.h"
#include "tracecmd/run/settings_backup.h"

namespace qb::tracecmd::run {

namespace fs = std::filesystem;

namespace {

base::Status SubprocessError(const std::string& program, const base::Result<ChildStatus>& waited) {
  if (!waited) return base::Fail(base::Wrapf(waited.error(), "run {}: {}", program));
  if (!waited->Failed()) return base::Ok();
  return base::Fail(frame::SubprocessExitErr(program, waited->ShellStatus()));
}

base::Status PrepareTraceRunWorkflow(executor::AttestationExecutor& ex, const TraceRunOpts& o) {
  const base::Logger& log = o.logger;
  if (auto auth = ex.CheckAuth(); !auth) {
    if (o.contract_required) return auth;
    auto [text, is_auth] = frame::AuthErrorMessage(auth.error());
    if (is_auth)
      log.Warn(text + "; the session is recorded but its attestation will fail");
    else
      log.Warn("authentication check failed; attestation will fail after the session",
               {{"error", auth.error()}});
    return base::Ok();
  }
  auto made = init::EnsureWorkflow(ex, o.project_name, o.workflow_name, o.contract_name,
                                   o.contract_required);
  if (!made) {
    if (o.contract_required) return base::Fail(made.error());
    log.Warn(
        "could not create the workflow up front; it will be created when the session is "
        "attested",
        {{"error", made.error()}});
    return base::Ok();
  }
  if (made->created)
    log.Info("workflow created",
             {{"workflow", o.workflow_name}, {"contract", made->contract_name}});
  return base::Ok();
}

base::Status StoreLocally(const TraceRunOpts& o, const base::Result<ChildStatus>& waited) {
  const base::Logger& log = o.logger;
  log.Debug("wrapped command finished; storing session evidence to disk");
  push::LocalStoreOutcome stored =
      push::RunTraceLocalStore({.logger = log,
                                .no_redact = push::TraceNoRedactFromEnv(),
                                .mode = "generic",
                                .cli_version = o.cli_version,
                                .allow_empty = true});
  if (!stored.status) {
    log.Warn("could not store session evidence", {{"error", stored.status.error()}});
  } else if (stored.stored > 0) {
    log.Info("AI coding session evidence stored at " + stored.folder.string(),
             {{"sessions", stored.stored}});
  } else {
    log.Warn("trace recorded no AI coding session, so it stored nothing");
  }
  // The child's own failure comes first: the frame exits with its status.
  TRY(SubprocessError(o.command[0], waited));
  if (!stored.status)
    return base::Fail(base::Wrap("store session evidence locally", stored.status.error()));
  return base::Ok();
}

}  // namespace

base::Status TraceRun(const TraceRunOpts& o) {
  const base::Logger& log = o.logger;
  if (o.command.empty()) return base::Fail("no command to run");
  std::vector<trace::agent::Provider*> providers;
  for (const std::string& name : o.providers) {
    if (trace::agent::Provider* p = trace::adapters::ProviderByName(name)) providers.push_back(p);
  }
  if (providers.empty()) return base::Fail("no trace providers selected");
  const trace::state::Store& store = o.store;
  // Two runs in one repository would remove each other's hooks and
  // restore each other's settings: a live owner keeps the repository.
  if (auto owner = LiveRunOwner(store))
    return base::Failf("another trace run is active in this repository (process {})", *owner);

  if (!o.local) {
    std::vector<executor::ExecutorOption> options;
    if (!o.organization.empty())
      options.push_back(executor::WithForcedOrganization(o.organization));
    auto ex = TRY(executor::NewAttestationExecutor(o.action_opts, o.cli_version, options));
    base::Status prepared = PrepareTraceRunWorkflow(*ex, o);
    if (auto closed = ex->Close(); !closed)
      log.Debug("closing auth-check executor", {{"error", closed.error()}});
    TRY(prepared);
  }

  std::vector<SettingsBackup> backups = SnapshotAgentSettings(providers, o.dir, log);
  const bool owned = !store.IsGit() || TraceRunOwnsState(store);
  if (owned) (void)CleanupTrace(store, o.dir, log);
  // Whatever happens from here, the run leaves no set-up of its own behind.
  base::ScopeExit cleanup([&] {
    // The settings go back first, byte for byte: the clean-up's own removal
    // of the trace hooks would otherwise rewrite them and make them look
    // changed during the run.
    RestoreAgentSettings(backups, o.dir, log);
    if (owned) {
      std::vector<const trace::agent::Provider*> restored;
      for (const SettingsBackup& b : backups) restored.push_back(b.provider);
      (void)CleanupTrace(store, o.dir, log, restored);
    } else if (auto st = store.ClearTraceRunActive(); !st) {
      log.Warn("could not clear trace-run sentinel", {{"error", st.error()}});
    }
  });

  TRY_WRAP("create trace directory", store.InitTraceDir());
  if (store.IsGit()) {
    fs::path hooks_dir = TRY(trace::hooks::Install(store.GitDir(), /*without_pre_push=*/true, log));
    log.Debug("git hooks installed", {{"path", hooks_dir.string()}});
  }
  for (trace::agent::Provider* p : providers) {
    // The backup step warned of a link that leads out of the folder.
    if (!trace::state::CheckFoldersInWorkTree(o.dir, p->SettingsFile(o.dir))) continue;
    if (auto st = p->InstallHooksForTraceRun(o.dir); !st) {
      log.Warn("could not install agent hooks", {{"provider", p->Name()}, {"error", st.error()}});
    } else {
      log.Debug("agent hooks installed", {{"provider", p->Name()}});
    }
  }
  NoteInstalledSettings(backups);
  TRY_WRAP("mark trace initialized", store.MarkTraceInitialized());
  TRY_WRAP("mark trace run active", MarkRunOwner(store));
  if (o.local) TRY_WRAP("mark trace run local", store.MarkTraceRunLocal());

  std::string shown;
  for (const std::string& a : o.command) shown += (shown.empty() ? "" : " ") + a;
  log.Debug("running wrapped command", {{"command", shown}});
  base::Result<ChildStatus> waited = RunChild(o.command);

  if (o.local) return StoreLocally(o, waited);
  TRY(SubprocessError(o.command[0], waited));
  log.Debug("wrapped command completed; attesting session");
  return push::RunTracePush({.logger = log,
                             .allow_empty = true,
                             .project_name = o.project_name,
                             .organization = o.organization,
                             .workflow_name = o.workflow_name,
                             .project_version = o.project_version,
                             .explicit_identity = true,
                             .links_shown = true,
                             .mode = "generic",
                             .actions_opts = o.action_opts,
                             .cli_version = o.cli_version});
}

}  // namespace qb::tracecmd::run
