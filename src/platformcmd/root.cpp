/*
 * Grafts the platform's behaviour onto a command tree that already holds the core groups. RootCmd
 * ties two connection flags to settings, amends or replaces commands it finds by name, and adds
 * groups that are built only when a run walks into them. The wrappers capture the earlier run
 * function and call it before or after their own step, stopping at its first error. The persistent
 * pre-run does the same, then builds the platform options and hands them to the registrar. The
 * registrar and the graft table are process-wide: the table is read while RootCmd walks the root,
 * the registrar at each pre-run.
 */
#include "platformcmd/root.h"

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "controlplane/v1/status.grpc.pb.h"
#include "converters/transform_cmd.h"
#include "frame/bind_flag.h"
#include "frame/build_info.h"
#include "frame/color.h"
#include "frame/connection.h"
#include "frame/output.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/update_notice.h"
#include "frame/version_cmd.h"
#include "platform/builtins/builtins.h"
#include "platform/client.h"
#include "platformcmd/commands.h"
#include "runnerctx/gather_cmd.h"

namespace qb::platformcmd {

namespace {

// The platform's status calls of `version` each get this long, so an
// unreachable backend costs seconds, not the transport's own time-outs.
constexpr std::chrono::seconds kVersionCallLimit(10);

// Puts the environment variable name of `key` in place of the first "%s" of `text`. A help text
// written as "($%s)" keeps its `$`, and one without "%s" comes back unchanged.
std::string EnvHelp(const char* text, const char* key) {
  std::string out = text;
  auto pos = out.find("%s");
  if (pos != std::string::npos) out.replace(pos, 2, frame::CalculateEnvVarName(key));
  return out;
}

// The wrapper around the core pre-run: the platform options and built-ins
// for every command that builds the global options.
cli::RunFunc WrapPreRun(cli::RunFunc core) {
  return [core](cli::Command& cmd, const cli::Args& args) -> base::Status {
    // The core pre-run goes first, even for commands that opt out of the platform options, and its
    // error ends the run. `core` is empty when the root had no pre-run.
    if (core) TRY(core(cmd, args));
    if (frame::AnnotationOn(cmd, frame::kSkipActionOptsInit)) return base::Ok();
    // An error here stops the command before its own run. The options live only for this function;
    // a command that needs them builds its own, as NewVersionCmd does.
    platform::ActionOpts opts = TRY(platform::NewActionOpts());
    // Looked up at each run and not captured, so a registrar assigned after RootCmd still takes
    // effect; an empty one is skipped.
    if (PlatformBuiltinsRegistrar()) TRY(PlatformBuiltinsRegistrar()(opts));
    return base::Ok();
  };
}

// The setting's file content in place of its path; a path naming no file,
// or one that cannot be read, stays as it is.
void ProcessCAFlag(const char* key) {
  frame::Settings& s = frame::Settings::Global();
  std::string value = s.GetString(key);
  if (value.empty() || !base::PathExists(value)) return;
  auto content = base::ReadFile(value);
  if (content) s.Set(key, *content);
}

// Wraps the two subcommands in place and passes over one that is not found. `view` prints after
// the core output, while `save` has to prepare the setting before the core run.
void WrapConfig(cli::Command& config) {
  if (cli::Command* view = config.FindCommand({"view"})) {
    cli::RunFunc core = view->Run();
    view->SetRun([core](cli::Command& cmd, const cli::Args& args) -> base::Status {
      if (core) TRY(core(cmd, args));
      for (const PlatformSetting& p : kPlatformSettings) {
        std::string value = frame::Settings::Global().GetString(p.key);
        // An unset setting prints no line, so with neither set the output is the core's alone.
        if (!value.empty()) frame::Stdout() << p.flag << ": " << value << "\n";
      }
      return base::Ok();
    });
  }
  if (cli::Command* save = config.FindCommand({"save"})) {
    cli::RunFunc core = save->Run();
    save->SetRun([core](cli::Command& cmd, const cli::Args& args) -> base::Status {
      // Must come before the core run, which would otherwise start with the path still in the
      // settings store instead of the file's content.
      ProcessCAFlag(kKeyPlatformCA);
      return core ? core(cmd, args) : base::Ok();
    });
  }
}

// Adds a warning after a login that succeeded; a failed one returns its error without the warning.
// The status stays ok either way, since the login itself was done.
void WrapLogin(cli::Command& auth) {
  cli::Command* login = auth.FindCommand({"login"});
  if (!login) return;
  cli::RunFunc core = login->Run();
  login->SetRun([core](cli::Command& cmd, const cli::Args& args) -> base::Status {
    if (core) TRY(core(cmd, args));
    if (!frame::LookupEnv("QUILLBEAM_TOKEN").value_or("").empty()) {
      frame::ProcessLogger().Warn(
          "$QUILLBEAM_TOKEN is set, so commands use that API token and not this login. Unset "
          "$QUILLBEAM_TOKEN to use the login.");
    }
    return base::Ok();
  });
}

// The runner-context command as it was, now after the platform options:
// an unusable platform address fails it before anything is gathered.
std::unique_ptr<cli::Command> NewGathererCmd() {
  auto cmd = runnerctx::NewGathererCmd();
  cli::RunFunc core = cmd->Run();
  cmd->SetRun([core](cli::Command& c, const cli::Args& args) -> base::Status {
    // Only the error matters here; the options built are dropped.
    TRY(platform::NewActionOpts());
    return core(c, args);
  });
  return cmd;
}

// Any edition but "oss" is named as it is: "x" gives "  x edition". The two leading blanks line it
// up with the version rows printed below.
std::string EditionLine() {
  const std::string& edition = frame::Edition();
  if (edition == "oss") return "  Open Source Edition";
  return "  " + edition + " edition";
}

}  // namespace

// Allocated on the first call and never freed, so the reference holds until the process ends.
// Callers may assign through it, which changes the registrar for every root in the process.
BuiltinsRegistrar& PlatformBuiltinsRegistrar() {
  static auto* r = new BuiltinsRegistrar(
      [](const platform::ActionOpts& opts) { return platform::builtins::RegisterBuiltins(opts); });
  return *r;
}

// Entries put in before RootCmd win over its defaults, which are added with try_emplace. An entry
// holding an empty function turns the graft of that group off.
std::map<std::string, GroupGraft>& GroupGrafts() {
  static auto* m = new std::map<std::string, GroupGraft>();
  return *m;
}

// The text ends with a line end, so the edition line that NewVersionCmd writes next starts on its
// own row.
const char* Banner() {
  // What the FIGlet "standard" font draws for the word at full width, with
  // trailing blanks and the empty bottom row taken off.
  return R"(   ___            _   _   _   _
  / _ \   _   _  (_) | | | | | |__     ___    __ _   _ __ ___
 | | | | | | | | | | | | | | | '_ \   / _ \  / _` | | '_ ` _ \
 | |_| | | |_| | | | | | | | | |_) | |  __/ | (_| | | | | | | |
  \__\_\  \__,_| |_| |_| |_| |_.__/   \___|  \__,_| |_| |_| |_|
)";
}

// Client set-up and call errors go back to the caller, unlike in NewVersionCmd, which shows a
// placeholder. The deadline starts after the client is built. The version is returned as the
// server sent it, neither normalized nor escaped, so a caller that prints it has to do both.
base::Result<std::string> FetchPlatformVersion(const std::string& platform_api,
                                               const std::string& platform_ca,
                                               std::chrono::seconds limit) {
  platform::ClientSettings s;
  s.platform_api = platform_api;
  s.platform_ca = platform_ca;
  auto status = TRY(platform::NewStatusClient(s));
  auto ctx = base::Context::Background().WithTimeout(limit);
  auto info = TRY(status->Infoz(ctx, {}));
  return info.version();
}

// Both remote versions start as kUnknownVersion and are overwritten only by an answer, so a
// missing client or a silent server still leaves a full report.
std::unique_ptr<cli::Command> NewVersionCmd() {
  return cli::Command::New({
      .use = "version",
      .short_help = "Command line version",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        using frame::update::NormalizeVersion;
        std::string cli = NormalizeVersion(frame::Version());
        std::string control_plane = frame::kUnknownVersion;
        std::string platform_version = frame::kUnknownVersion;
        // Each test guards the next dereference. An error from NewActionOpts is swallowed on
        // purpose of the placeholder above: the CLI version can be shown without a platform.
        if (auto opts = platform::NewActionOpts(); opts && opts->client && opts->client->status) {
          auto ctx = base::Context::Background().WithTimeout(kVersionCallLimit);
          if (auto info = opts->client->status->Infoz(ctx, {}))
            platform_version = NormalizeVersion(info->version());
        }
        const frame::ActionsOpts* global = frame::GlobalActionOpts();
        if (global && global->output_format == "json") {
          if (global->cp_connection) {
            namespace pb = controlplane::v1;
            // Asked for JSON only, as the banner form has no row for it. With the platform call
            // before it, the two calls can take up to 10 + 10 = 20 seconds.
            auto info =
                global->cp_connection->Call(&pb::StatusService::Stub::Infoz, pb::InfozRequest{},
                                            api::CallContext::WithTimeout(kVersionCallLimit));
            if (info) control_plane = NormalizeVersion(info->version());
          }
          base::Json j = base::Json::object();
          j["cli"] = cli;
          j["control_plane"] = control_plane;
          j["platform"] = platform_version;
          return frame::EncodeJSONToWriter(j, frame::Stdout());
        }
        // The server's own text, printed: no escape sequence of it reaches
        // the terminal.
        platform_version = base::EscapeControl(platform_version, false);
        std::ostream& out = frame::Stdout();
        out << Banner() << EditionLine() << "\n\n"
            << "  CLI Version:     " << cli << "\n"
            << "  Server Version:  " << platform_version << "\n";
        // Gets the escaped version as well, because it writes to the same stream.
        frame::update::New(frame::Version()).PrintVersionStatus(out, platform_version);
        return base::Ok();
      },
      .annotations = {{frame::kSkipUpdateNotifier, "true"}},
  });
}

// The core groups have to be on the root before this runs, since the walk amends only what it
// finds. Commands added later still pass through the wrapped pre-run.
base::Status RootCmd(cli::Command& root) {
  // The flags own their values: the settings store is where they are read.
  cli::FlagSet& pf = root.PersistentFlags();
  frame::BindFlag(root,
                  pf.String("platform", "", frame::kDefaultPlatform,
                            EnvHelp("URL for the platform backend API ($%s)", kKeyPlatformAPI)),
                  kKeyPlatformAPI);
  frame::BindFlag(
      root,
      pf.String("platform-ca", "", "",
                EnvHelp("CUSTOM CA file for the Platform API (optional) ($%s)", kKeyPlatformCA)),
      kKeyPlatformCA);
  if (root.LookupFlag("yes") == nullptr) pf.Bool("yes", "y", false, "Skip confirmation");

  // Over a snapshot in name order, so the changes below do not disturb it;
  // a group not built yet gets its changes when a run walks into it.
  std::vector<cli::Command*> snapshot = root.Entries();
  std::stable_sort(snapshot.begin(), snapshot.end(),
                   [](cli::Command* a, cli::Command* b) { return a->Name() < b->Name(); });
  // try_emplace leaves an existing entry alone, so a second root in the same process does not undo
  // a replaced graft.
  GroupGrafts().try_emplace("policy", AddPolicyCommands);
  GroupGrafts().try_emplace("integration", SwapIntegrationSubgroups);
  GroupGrafts().try_emplace("workflow", RouteWorkflowThroughPlatform);
  bool runner_context = false;
  for (cli::Command* cmd : snapshot) {
    const std::string name = cmd->Name();
    if (name == "version") {
      root.ReplaceCommand("version", cli::Command::Lazy({.use = "version",
                                                         .short_help = "Command line version",
                                                         .build = NewVersionCmd}));
      // Skips the graft lookup at the end of the loop, so a GroupGrafts entry named "version" has
      // no effect; the same holds for "apply".
      continue;
    }
    if (name == "apply") {
      root.RemoveCommand(cmd);
      continue;
    }
    if (name == "config") {
      root.Amend(name, WrapConfig);
    } else if (name == "auth") {
      root.Amend(name, WrapLogin);
    } else if (name == "organization") {
      root.Amend(name, [](cli::Command& org) {
        // Only the first `update` is the organisation's own.
        if (cli::Command* update = org.FindCommand({"update"})) {
          // `taken` owns the command while it is changed; adding it back hands the ownership to
          // the group again.
          std::unique_ptr<cli::Command> taken = org.RemoveCommand(update);
          ExtendOrgUpdate(*taken);
          org.AddCommand(std::move(taken));
        }
      });
    } else if (name == "gather-runner-context") {
      runner_context = true;
    }
    // Runs in addition to the branches above: a "config" entry in the table would amend that group
    // a second time, after WrapConfig.
    if (auto it = GroupGrafts().find(name); it != GroupGrafts().end() && it->second)
      root.Amend(name, it->second);
  }
  // The core command has to go before the table below adds the platform's own under the same name.
  if (runner_context) {
    for (cli::Command* c : root.Entries())
      if (c->Name() == "gather-runner-context") root.RemoveCommand(c);
  }

  // Built when a run walks into them; the root's help lists them by these.
  const cli::LazySpec groups[] = {
      {"gather-runner-context",
       {},
       "Gather runner context data from a given provider",
       false,
       NewGathererCmd},
      {"policy-group", {}, "Policy group operations", false, NewPolicyGroupCmd},
      {"project", {}, "Project operations", false, NewProjectCmd},
      {"evidence", {}, "Manage evidence", false, NewEvidenceCmd},
      {"admin", {}, "Admin commands for instance administrators", true, NewAdminCmd},
      {"framework", {"fw"}, "Manage compliance frameworks", false, NewFrameworkCmd},
      {"requirement", {"rq", "req"}, "Manage compliance requirements", false, NewRequirementCmd},
      {"environment", {"env"}, "(Preview) Manage environments", false, NewEnvironmentCmd},
      {"deployment", {}, "(Preview) Deployment record operations", false, NewDeploymentCmd},
      {"apply", {}, "Apply compliance resources from YAML files", false, NewApplyCmd},
      {"workflow-template",
       {"wf-template", "workflow-templates"},
       "List, describe and delete workflow templates",
       false,
       NewWorkflowTemplateCmd},
      {"product", {}, "Product operations", false, NewProductCmd},
      // The converters talk to their tools' APIs only: their commands carry
      // skipActionOptsInit, so no platform client is ever built for them.
      {"transform",
       {},
       "Transform third-party tool output into standard formats",
       false,
       converters::NewTransformCmd},
      {"finding",
       {"findings"},
       "(Preview) Inspect security findings and their assessments",
       false,
       NewFindingCmd},
      {"knowledge-base",
       {"kb"},
       "Manage the knowledge base of the organization",
       false,
       NewKnowledgeBaseCmd},
  };
  for (const cli::LazySpec& g : groups) {
    // `transform` takes over its name through a replacement; the other groups are plainly added,
    // which is why `apply` was removed during the walk.
    if (g.use == "transform")
      root.ReplaceCommand(g.use, cli::Command::Lazy(g));
    else
      root.AddCommand(cli::Command::Lazy(g));
  }

  // The current pre-run is read before the new one is set, so the wrapper holds the core function
  // and not itself. Grafting the same root twice would nest the wrappers and build the options
  // twice per run.
  root.SetPersistentPreRun(WrapPreRun(root.PersistentPreRun()));
  return base::Ok();
}

}  // namespace qb::platformcmd
