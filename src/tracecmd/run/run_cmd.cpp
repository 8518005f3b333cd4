#include "tracecmd/run/run_cmd.h"

#include <filesystem>

#include "frame/build_info.h"
#include "frame/confirm.h"
#include "frame/repository_config.h"
#include "frame/root.h"
#include "trace/state/store.h"
#include "tracecmd/init/providers.h"
#include "tracecmd/init/workflow.h"
#include "tracecmd/run/trace_run.h"

namespace qb::tracecmd::run {

namespace fs = std::filesystem;

namespace {

const char* const kRunLongHelp =
    R"(Runs one command, usually a coding assistant, with its session traced; when it
exits the session is attested to the control plane, or written to disk with
--local.

The settings come from the flags, not from .quillbeam.yml: --org, --project,
--workflow and the optional --version set the attestation identity, and the
first three are required in control-plane mode. With --local the session is
written to disk when the command exits, also when it fails, nothing
connects to a control plane, and --org, --project, --workflow, --version and
--contract are refused. The one value taken from .quillbeam.yml is
tracePath, because the assistants' hooks keep the session there.

When the command exits, the temporary hooks and the trace state are
removed; stored local session evidence is kept. In control-plane mode the
workflow is created before the command runs, on a best-effort basis, except
that a named --contract must be honoured then.)";

struct RunFlags {
  std::string project, workflow, version, contract;
  bool local = false;
  init::TraceProviderFlags providers;
};

bool Changed(const cli::Command& cmd, std::string_view name) {
  const cli::Flag* f = cmd.LookupFlag(name);
  return f && f->Changed();
}

base::Status RunTraceRunCmd(cli::Command& cmd, const cli::Args& args, const RunFlags& f) {
  const base::Logger& log = frame::ProcessLogger();
  TraceRunOpts o{.logger = log, .store = trace::state::Store(fs::path(), false)};
  auto found = frame::FindGitDirAndRoot();
  if (!found) {
    if (!base::Is(found.error(), frame::ErrNotAGitRepository())) return base::Fail(found.error());
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return base::Failf("get working directory: {}", ec.message());
    fs::path dir = TRY(trace::state::NonGitDir(cwd));
    o.store = trace::state::Store(dir, false);
    o.dir = cwd;
    log.Info("no git repository found; recording the session without commit attribution");
  } else {
    o.store = trace::state::NewRepoStore(found->git_dir, found->root, log);
    o.dir = found->root;
  }

  if (f.local) {
    for (const char* name : {"org", "project", "workflow", "version", "contract"}) {
      if (Changed(cmd, name))
        return base::Failf(
            "you cannot use --{} with --local: local mode does not connect to a control plane",
            name);
    }
  } else {
    cmd.SetAnnotation(frame::kReportTelemetryAnyway, "true");
    // The flag itself: an organisation of the environment or the user's
    // settings is not what the attestation is meant for.
    auto org = cmd.GetString("org");
    if (!org) return base::Fail(base::Wrap("reading --org flag", org.error()));
    if (org->empty()) return base::Fail("--org is required for trace run");
    if (f.project.empty()) return base::Fail("--project is required for trace run");
    if (f.workflow.empty()) return base::Fail("--workflow is required for trace run");
    TRY(frame::EnsureActionOpts(cmd));
    o.organization = *org;
    o.contract_name = f.contract.empty() ? std::string(init::kDefaultTraceContract) : f.contract;
    o.contract_required = !f.contract.empty();
    o.action_opts = frame::GlobalActionOpts();
  }
  o.providers = f.providers.NamesOrDefault();
  o.command = args;
  o.project_name = f.project;
  o.workflow_name = f.workflow;
  o.project_version = f.version;
  o.cli_version = frame::Version();
  o.local = f.local;
  return TraceRun(o);
}

base::Status RunTraceUninstall(bool yes) {
  TRY(frame::FindGitDirAndRoot());
  if (!yes && !frame::ConfirmationPrompt(
                  "This will remove trace git hooks and configuration. Are you sure?"))
    return base::Ok();
  frame::GitDirAndRoot repo = TRY(frame::FindGitDirAndRoot());
  const base::Logger& log = frame::ProcessLogger();
  trace::state::Store store = trace::state::NewRepoStore(repo.git_dir, repo.root, log);
  TRY(CleanupTrace(store, repo.root, log));
  log.Info("trace uninstalled");
  return base::Ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewTraceRunCmd() {
  auto flags = std::make_shared<RunFlags>();
  auto cmd = cli::Command::New({
      .use = "run -- <command> [args...]",
      .short_help = "Run a single-shot AI coding session and attest it",
      .long_help = kRunLongHelp,
      .args = cli::MinimumNArgs(1),
      .run = [flags](cli::Command& c, const cli::Args& a) { return RunTraceRunCmd(c, a, *flags); },
      .annotations = {{frame::kSkipActionOptsInit, "true"}},
  });
  cli::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->project, "project", "", "",
               "quillbeam project name (required, except with --local). trace run does not read it "
               "from .quillbeam.yml");
  fs.StringVar(&flags->workflow, "workflow", "", "",
               "quillbeam workflow name for the trace attestations (required, except with "
               "--local). trace run does not read it from .quillbeam.yml");
  fs.StringVar(&flags->version, "version", "", "",
               "quillbeam project version (optional; defaults to the latest version)");
  fs.StringVar(&flags->contract, "contract", "", "",
               std::string("workflow contract to attach when creating the workflow; it must "
                           "already exist and be usable by the project (default: \"") +
                   init::kDefaultTraceContract +
                   "\" when the organization has it, an empty contract otherwise)");
  fs.BoolVar(&flags->local, "local", "", false,
             "store the session on disk, with no control plane, login or workflow");
  init::AddTraceProviderFlags(fs, &flags->providers, "provider");
  return cmd;
}

std::unique_ptr<cli::Command> NewTraceUninstallCmd() {
  auto yes = std::make_shared<bool>(false);
  auto cmd = cli::Command::New({
      .use = "uninstall",
      .short_help = "Remove trace git hooks and configuration",
      .args = cli::NoArgs(),
      .run = [yes](cli::Command&, const cli::Args&) { return RunTraceUninstall(*yes); },
      .annotations = {{frame::kSkipActionOptsInit, "true"}},
  });
  // Shadows the global --yes: only this command's own flag answers here.
  cmd->Flags().BoolVar(yes.get(), "yes", "y", false, "skip confirmation prompt");
  return cmd;
}

}  // namespace qb::tracecmd::run
