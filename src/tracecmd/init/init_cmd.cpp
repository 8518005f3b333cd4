/*
 * Builds the init command and runs it in stages, ordered so that refusals come before writes: flag
 * conflicts and settings first, then identity and questions, then the control-plane workflow, then
 * the assistants' hooks, and the repository's own state last. Flag values sit in one shared
 * InitFlags and flow into a TraceInitConfig, which the later stages read. Each assistant's
 * settings file and the project settings file is snapshotted before it is edited, so a failure
 * further on can put the contents back. A summary is printed after everything has succeeded.
 */
#include "tracecmd/init/init_cmd.h"

#include <unistd.h>

#include <iostream>
#include <vector>

#include "base/gotext.h"
#include "base/scope.h"
#include "frame/errors.h"
#include "frame/prompter.h"
#include "frame/repository_config.h"
#include "frame/settings.h"
#include "trace/adapters/registry.h"
#include "trace/config/settings.h"
#include "trace/config/update.h"
#include "trace/githooks/hooks.h"
#include "trace/state/fsio.h"
#include "trace/state/store.h"
#include "tracecmd/init/identity.h"
#include "tracecmd/init/providers.h"
#include "tracecmd/init/snapshot.h"
#include "tracecmd/init/summary.h"
#include "tracecmd/init/trace_executor.h"
#include "tracecmd/init/workflow.h"

namespace qb::tracecmd::init {

namespace fs = std::filesystem;

namespace {

// The closing paragraph and the list of refused flags in RunTraceInit state the same rule, so
// change them together.
const char* const kLongHelp =
    R"(Installs the managed git hooks (commit-msg, post-commit, post-rewrite and
pre-push) and the hooks of the selected coding assistants (Claude Code when
no assistant flag is given). In control-plane mode, the default, the
workflow that receives the attestations is created first, so a login is
needed; local mode (--local) needs neither a login nor a workflow.

On a terminal, init asks for the organization and the project, pre-filled
from .quillbeam.yml so that Enter keeps them. A new project can be named
freely: the name is stored in its lower-case, dash-separated form. Then it
asks which assistants to trace, with the configured ones ticked (Claude
Code on a first run). --org, --project and an assistant flag skip the
matching question.

Nothing is asked in CI or when the output is redirected; --project is then
required unless .quillbeam.yml carries projectName. QUILLBEAM_NO_PROMPT
turns the questions off on a terminal too.

The values chosen are saved to .quillbeam.yml: the project, the
organization and the workflow when they were given or picked,
traceRequired when --require-trace was given, the storage mode and
--trace-path.

Local mode writes traceStorage: LOCAL; at each push the pre-push hook then
writes the session evidence to disk instead of attesting it.

--trace-path sets the folder where trace keeps its data; a relative path
starts at the repository root, and the folder must lie inside the work
tree or the git directory.

--contract, --workflow, --org and --project cannot be combined with
--local; --require-trace can.)";

// The flag set writes into these fields through raw pointers, so the object has to live as long as
// the command. There is no field for --org: the code asks the command about that flag by name.
struct InitFlags {
  std::string project, contract, trace_path, workflow;
  bool local = false, require_trace = false;
  TraceProviderFlags providers;
};

// A name the command does not know counts as not given, so the caller can ask without checking
// first that the flag exists.
bool Changed(const cli::Command& cmd, std::string_view name) {
  const cli::Flag* f = cmd.LookupFlag(name);
  return f && f->Changed();
}

// Relative to the working folder when that can be said, else as it is.
std::string Shown(const fs::path& p, const fs::path& cwd) {
  fs::path rel = p.lexically_relative(cwd);
  return rel.empty() ? p.string() : rel.string();
}

// One file that cannot be put back does not stop the rest. Such failures go to the debug log, so
// the caller still returns the error that caused the rollback.
void RestoreAll(const std::vector<FileSnapshot>& snaps, const base::Logger& log) {
  for (const FileSnapshot& s : snaps) {
    if (auto st = s.Restore(); !st)
      log.Debug("could not put the file back", {{"path", s.path.string()}, {"error", st.error()}});
  }
}

// An assistant whose hooks went in, with its settings file as it was before. The provider is
// borrowed from the registry and is not freed here.
struct Installed {
  trace::agent::Provider* provider;
  FileSnapshot snapshot;
};

// TRY returns at once, so it fits the steps before the first snapshot. From the install loop on,
// failures are handled by hand, because files may have to be restored before returning.
base::Status RunTraceInit(cli::Command& cmd, const InitFlags& f) {
  const base::Logger& log = frame::ProcessLogger();
  frame::GitDirAndRoot repo = TRY(frame::FindGitDirAndRoot());
  const fs::path& root = repo.root;
  // With an error_code, a path that cannot be examined counts as absent instead of throwing. The
  // code is not read, so both calls can share it.
  std::error_code both_ec;
  if (fs::exists(root / ".quillbeam.yml", both_ec) && fs::exists(root / ".quillbeam.yaml", both_ec))
    log.Warn("both .quillbeam.yml and .quillbeam.yaml exist; .quillbeam.yml is used",
             {{"path", root.string()}});

  if (f.local) {
    // The order of this list, not of the command line, decides which flag is named when several
    // clash: --project p --workflow w is refused because of workflow.
    for (const char* name : {"contract", "workflow", "org", "project"}) {
      if (Changed(cmd, name))
        return base::Failf(
            "you cannot use --{} with --local: local mode does not connect to a control plane "
            "and does not create a workflow",
            name);
    }
  }
  TraceInitConfig cfg = TRY(ResolveTraceInitConfig(cmd, root, f.project));
  cfg.local = f.local;
  cfg.trace_path = f.trace_path;
  // An empty --trace-path is treated like an absent one: it is neither checked nor marked for
  // saving.
  cfg.save_trace_path = !f.trace_path.empty();
  if (cfg.save_trace_path) TRY(CheckTracePathFlag(repo.git_dir, root, f.trace_path));

  // Read in both modes, but an error stops control-plane mode alone. Local mode replaces the value
  // anyway, so an unknown traceStorage is overwritten with LOCAL. The check below is also what
  // makes it valid to dereference storage in the control-plane branch.
  auto storage = trace::config::LoadTraceStorageFromYML(root);
  if (!cfg.local && !storage)
    return base::Fail(base::Wrap("existing .quillbeam.yml", storage.error()));
  bool switched_from_local = false;
  if (cfg.local) {
    cfg.trace_storage = trace::config::kStorageLocal;
  } else if (*storage == trace::config::kStorageLocal) {
    // A repository leaving local mode needs the new value written out, or the LOCAL in its
    // settings would stay. With other stored values this block leaves trace_storage as it is.
    cfg.trace_storage = trace::config::kStorageControlPlane;
    switched_from_local = true;
  }
  cfg.save_trace_storage = !cfg.trace_storage.empty();

  // Declared before the guard, so the guard is destroyed first and closes an executor that still
  // exists, on each way out of the function. In local mode the pointer stays null and there is
  // nothing to close.
  std::unique_ptr<TraceExecutor> exec;
  base::ScopeExit close_exec([&] {
    if (exec) (void)exec->Close();
  });
  if (!cfg.local) {
    // The command is annotated with kSkipActionOptsInit, so the control-plane options are set up
    // here, on the one branch that uses them. Local mode never gets here and so works without a
    // login.
    TRY(WithLocalModeTip(frame::EnsureActionOpts(cmd)));
    auto resolved = ResolveTraceIdentity(cfg, root, log);
    if (!resolved) {
      // Leaving the question is a successful end, so this test has to come before the error is
      // reported.
      if (StopIfAborted(resolved.error(), log)) return base::Ok();
      return WithLocalModeTip(base::Fail(resolved.error()));
    }
    exec = std::move(*resolved);
  }

  NamingPrompter prompter = NewNamingPrompter();
  // The configured assistants are passed as a callback, so their settings are looked up only if
  // the resolver asks for them.
  auto names = ResolveTraceProviders(prompter, f.providers, TraceInitCanPrompt(),
                                     [&] { return ConfiguredTraceProviders(root, log); });
  if (!names) {
    if (StopIfAborted(names.error(), log)) return base::Ok();
    return base::Fail(names.error());
  }
  std::vector<trace::agent::Provider*> adapters;
  // A name the registry does not know is dropped without a message; it becomes an error only when
  // no adapter is left.
  for (const std::string& n : *names) {
    if (trace::agent::Provider* p = trace::adapters::ProviderByName(n)) adapters.push_back(p);
  }
  if (adapters.empty()) return base::Fail("no trace providers selected");

  if (!cfg.local) {
    // Runs after the assistant question, so a user who leaves that question has not created a
    // workflow. exec is set here, since the same condition guarded its creation above.
    TRY(WithLocalModeTip(EnsureTraceInitWorkflow(*exec, cfg, f.contract, log)));
  }

  std::vector<Installed> installed;
  // Trouble with one assistant is a warning and the loop moves on, so a broken file of one does
  // not keep the others from being traced.
  for (trace::agent::Provider* p : adapters) {
    // A committed link must not carry the hooks (or their removal on a
    // failure) out of the repository.
    if (auto inside = trace::state::CheckFoldersInWorkTree(root, p->SettingsFile(root)); !inside) {
      log.Warn("could not install harness hooks",
               {{"error", inside.error()}, {"harness", p->Name()}});
      continue;
    }
    // Must come before InstallHooks, which edits this file. If no snapshot can be taken, the hooks
    // are not tried, as there would be nothing to go back to.
    auto snap = SnapshotFile(p->SettingsFile(root));
    if (!snap) {
      log.Warn("could not read the harness configuration",
               {{"error", snap.error()}, {"harness", p->Name()}});
      continue;
    }
    if (auto st = p->InstallHooks(root); !st) {
      // A failed install may have changed the file part way, so it is put back on the spot. This
      // assistant does not join the installed list, and the later rollback will not see it.
      if (auto r = snap->Restore(); !r)
        log.Debug("could not put the harness configuration back",
                  {{"path", snap->path.string()}, {"error", r.error()}});
      log.Warn("could not install harness hooks", {{"error", st.error()}, {"harness", p->Name()}});
      continue;
    }
    log.Debug("harness hooks installed", {{"harness", p->Name()}});
    installed.push_back({p, std::move(*snap)});
  }
  // No rollback is needed here: each assistant that failed has already been dealt with in the
  // loop, and the project settings are still untouched.
  if (installed.empty())
    return base::Fail("no harness hooks could be installed, so no sessions would be recorded");
  std::vector<FileSnapshot> snaps;
  for (const Installed& i : installed) snaps.push_back(i.snapshot);

  // Looked up once, so that the snapshot, the printed paths and the switch notice all mean the
  // same file.
  const std::string settings_name = trace::config::QuillbeamYMLName(root);
  auto settings_snap = SnapshotFile(root / settings_name);
  if (!settings_snap) {
    RestoreAll(snaps, log);
    return base::Fail(settings_snap.error());
  }
  // The settings snapshot has to be in the list before WriteTraceInitState, whose first step
  // rewrites that file.
  snaps.push_back(*settings_snap);
  if (auto st = WriteTraceInitState(cfg, root, repo.git_dir, log); !st) {
    RestoreAll(snaps, log);
    return st;
  }

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The working folder may be unreadable or gone; the paths are then shown relative to the
  // repository root.
  if (ec) cwd = root;
  // The settings file goes first and the assistants' files follow in install order, which is the
  // order handed on for the next steps.
  std::vector<std::string> harnesses, files = {Shown(root / settings_name, cwd)};
  for (const Installed& i : installed) {
    harnesses.push_back(i.provider->Name());
    files.push_back(Shown(i.provider->SettingsFile(root), cwd));
  }
  if (cfg.local) {
    // Opened after the state was written, so the folder shown reflects a tracePath saved in this
    // run.
    trace::state::Store store = trace::state::NewRepoStore(repo.git_dir, root, log);
    WriteTraceInitLocalSummary(std::cout, Shown(store.LocalSessionsDir(), cwd), harnesses);
    WriteTraceLocalNextSteps(std::cout, files, harnesses);
  } else {
    std::string org = cfg.organization;
    // The configuration may carry no organization; the summary then shows the one from the global
    // settings.
    if (org.empty()) org = frame::Settings::Global().GetString(frame::kKeyOrganization);
    WriteTraceInitSummary(std::cout, org, cfg.project, cfg.workflow, harnesses);
    if (switched_from_local) WriteTraceSwitchNotice(std::cout, settings_name);
    WriteTraceNextSteps(std::cout, files, harnesses);
  }
  std::cout.flush();
  return base::Ok();
}

}  // namespace

base::Status CheckTracePathFlag(const fs::path& git_dir, const fs::path& root,
                                const std::string& value) {
  auto place = trace::state::ResolveTracePath(git_dir, root, value);
  if (place) return base::Ok();
  // The kind of error is told by its exact text, so ResolveTracePath has to keep returning
  // kTracePathOutside unaltered for the longer message below to be chosen.
  if (place.error().Message() != trace::state::kTracePathOutside)
    return base::Failf("--trace-path {} {}", base::Quote(value), place.error().Message());
  return base::Failf(
      "--trace-path {} is outside the repository: use a folder inside the work tree or the git "
      "directory",
      base::Quote(value));
}

// Stops at the first failing step and undoes nothing itself; RunTraceInit holds the snapshots and
// restores from them.
base::Status WriteTraceInitState(const TraceInitConfig& cfg, const fs::path& root,
                                 const fs::path& git_dir, const base::Logger& log) {
  TRY(cfg.Save(root, log));
  // Saved first, so a new tracePath already decides where the folder lies.
  trace::state::Store store = trace::state::NewRepoStore(git_dir, root, log);
  TRY_WRAP("create trace directory", store.InitTraceDir());
  fs::path hooks_dir = TRY(trace::hooks::Install(git_dir, /*without_pre_push=*/false, log));
  log.Debug("git hooks installed", {{"path", hooks_dir.string()}});
  // Comes last, so a run that stops at the folder or at the git hooks does not write the marker.
  TRY_WRAP("mark trace initialized", store.MarkTraceInitialized());
  return base::Ok();
}

// Success and errors of other kinds pass through unchanged. For an authentication error, the
// message is replaced by its readable text plus the tip, and the first error is kept as the cause.
base::Status WithLocalModeTip(base::Status st) {
  if (st) return st;
  auto [text, is_auth] = frame::AuthErrorMessage(st.error());
  if (!is_auth) return st;
  return base::Fail(base::Error::WithCause(
      text + "\nTip: run \"quillbeam trace init --local\" to configure it in local mode",
      st.error()));
}

// False means that nothing was logged and the error is still the caller's to return.
bool StopIfAborted(const base::Error& err, const base::Logger& log) {
  if (!base::Is(err, frame::ErrAborted())) return false;
  log.Info("aborted, nothing was changed");
  return true;
}

std::unique_ptr<cli::Command> NewTraceInitCmd() {
  // The run callback holds a copy of this pointer, which keeps the flag values alive after this
  // function returns.
  auto flags = std::make_shared<InitFlags>();
  auto cmd = cli::Command::New({
      .use = "init",
      .short_help = "Initialize git hooks for automatic AI session tracing",
      .long_help = kLongHelp,
      .args = cli::NoArgs(),
      .run = [flags](cli::Command& c, const cli::Args&) { return RunTraceInit(c, *flags); },
      .annotations = {{frame::kSkipActionOptsInit, "true"}},
  });
  // From here to the end of the function, fs is the flag set and hides the filesystem alias of the
  // same name.
  cli::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->project, "project", "", "", "quillbeam project name");
  fs.StringVar(&flags->contract, "contract", "", "",
               std::string("workflow contract to attach when creating the workflow; it must "
                           "already exist and be usable by the project (default: \"") +
                   kDefaultTraceContract +
                   "\" when the organization has it, an empty contract otherwise)");
  fs.BoolVar(&flags->local, "local", "", false,
             "set up local mode, with no control plane, login or workflow. The pre-push hook "
             "writes the session evidence to disk");
  fs.StringVar(&flags->trace_path, "trace-path", "", "",
               "the directory where Quillbeam Trace keeps its data, in every mode (default: "
               ".git/quillbeam-trace). Local mode writes the sessions to its local-sessions "
               "folder");
  fs.StringVar(&flags->workflow, "workflow", "", "",
               std::string("quillbeam workflow name used for trace attestations (defaults to \"") +
                   kDefaultTraceWorkflow + "\")");
  fs.BoolVar(&flags->require_trace, "require-trace", "", false,
             "block pushes when a required trace is missing");
  AddTraceProviderFlags(fs, &flags->providers, "harness");
  return cmd;
}

}  // namespace qb::tracecmd::init
