#include "app/groups.h"

#include <sstream>

#include "admin/commands.h"
#include "admin/context.h"
#include "app/prerun.h"
#include "attestation/artifact_cmd.h"
#include "attestation/attestation_cmd.h"
#include "attestation/discover_cmd.h"
#include "crafter/runners/factory.h"
#include "frame/auth_cmd.h"
#include "frame/build_info.h"
#include "frame/connection.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/telemetry.h"
#include "frame/update_notice.h"
#include "frame/version_cmd.h"
#include "platformcmd/root.h"
#include "policies/develop/eval.h"
#include "policies/engine/builtins/discover.h"
#include "tracecmd/trace_cmd.h"

namespace qb::app {

qb::frame::CommandGroups CoreGroups() {
  // The pre-run's connection steps belong with the groups that need them.
  InstallPreRunHooks();
  // The discover built-in asks the control plane through the connection of
  // the global options, with its metadata on every call.
  qb::frame::DiscoverBuiltinRegistrar() = [](std::shared_ptr<qb::frame::Connection> conn) {
    namespace builtins = qb::policies::engine::builtins;
    return builtins::RegisterDiscoverBuiltin(std::make_shared<builtins::GrpcReferrerClient>(
        policies::engine::ControlPlaneConnection::OnFirstUse([conn] { return conn->Channel(); }),
        [conn] { return conn->NewContext(); }));
  };
  // Login and account deletion reach the administration actions through
  // the frame's hooks, since the frame sits below them.
  auto& auth = qb::frame::AuthHooks();
  auth.verify_token = [](const api::CallContext& ctx, const std::string& t) -> base::Status {
    auto r = FetchCurrentContext(ctx, t);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  auth.current_user_email = []() -> base::Result<std::optional<std::string>> {
    const qb::frame::ActionsOpts* opts = qb::frame::GlobalActionOpts();
    if (!opts) return base::Fail("no connection to the control plane");
    auto c = qb::admin::ConfigCurrentContext(*opts, {});
    if (!c) return base::Fail(c.error());
    if (!c->current_user) return std::optional<std::string>();
    return std::optional<std::string>(c->current_user->email);
  };
  auth.delete_account = []() -> base::Status {
    const qb::frame::ActionsOpts* opts = qb::frame::GlobalActionOpts();
    if (!opts) return base::Fail("no connection to the control plane");
    return qb::admin::DeleteAccount(*opts);
  };
  // Telemetry tags the CI system the command ran in, detected silently.
  qb::frame::telemetry::DetectRunner() = []() -> std::optional<std::string> {
    auto runner = qb::crafter::runners::DiscoverRunner("", base::Logger());
    if (!runner ||
        runner->ID() == workflowcontract::v1::CraftingSchema::Runner::RUNNER_TYPE_UNSPECIFIED)
      return std::nullopt;
    return qb::crafter::runners::RunnerTypeName(runner->ID());
  };
  // One row per command group: its name, its place in the root's order (the
  // frame's own `config` sits at 600), how to build it and how the root
  // lists it, which is all a run that goes elsewhere needs of it. The gaps
  // leave room for the groups of later layers.
  return {
      {"workflow",
       100,
       [] { return qb::admin::NewWorkflowCmd(); },
       "Workflow management in the control plane",
       {"wf"}},
      {"auth", 200, [] { return qb::frame::NewAuthCmd(); }, "Authenticate with the Control Plane"},
      {"version", 300, [] { return qb::frame::NewVersionCmd(); }, "Command line version"},
      {"attestation",
       400,
       [] { return qb::attestation::NewAttestationCmd(); },
       "Craft Software Supply Chain Attestations",
       {"att"}},
      {"artifact", 500, [] { return qb::attestation::NewArtifactCmd(); },
       "Download or upload Artifacts to the CAS"},
      {"integration", 700, [] { return qb::admin::NewIntegrationCmd(); },
       "Third party integrations"},
      {"organization",
       800,
       [] { return qb::admin::NewOrganizationCmd(); },
       "Organizations management",
       {"org"}},
      {"cas-backend", 900, [] { return qb::admin::NewCASBackendCmd(); },
       "Operations on Artifact CAS backends"},
      {"discover", 1000, [] { return qb::attestation::NewReferrerDiscoverCmd(); },
       "(Preview) inspect pieces of evidence or artifacts stored through Quillbeam"},
      {"policy", 1100, [] { return qb::policies::develop::NewPolicyCmd(); },
       "Craft quillbeam policies"},
      {"apply", 1200, [] { return qb::admin::NewApplyCmd(); }, "Apply resources from YAML files"},
      {"trace", 1300,
       [] {
         auto trace = qb::tracecmd::NewTraceCmd();
         // Git and the assistants start a hook process per event, also on a
         // machine where the user never ran a command: those read the
         // user's settings and leave them as they are.
         trace->Amend("hook", [](cli::Command& hook) {
           hook.SetAnnotation(qb::frame::kReadOnlySettings, "true");
         });
         return trace;
       },
       "AI coding session tracing and attestation"},
      {"telemetry",
       1400,
       [] { return qb::frame::telemetry::NewTelemetryCmd(); },
       "Internal: deliver CLI telemetry",
       {},
       true},
      // The platform's groups (gather-runner-context, transform and the
      // catalogue) come with the graft.
  };
}

base::Status Graft(cli::Command& root) { return qb::platformcmd::RootCmd(root); }

UpdateRefresher& PlatformVersionRefresher() {
  static UpdateRefresher* r = new UpdateRefresher(qb::platformcmd::FetchPlatformVersion);
  return *r;
}

void RunUpdateCheck(const cli::Args& args) {
  // The settings file is still loaded before the refresh.
  (void)qb::frame::InitConfigFile(args);
  struct FlagValues {
    std::string platform, platform_ca, state_file;
  };
  auto flags = std::make_shared<FlagValues>();
  auto cmd = cli::Command::New({
      .use = "__update-check",
      .hidden = true,
      .args = cli::NoArgs(),
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        // Without a platform status client there is nothing to ask.
        const UpdateRefresher& refresh = PlatformVersionRefresher();
        if (!refresh) return base::Ok();
        auto url = qb::frame::update::PlatformURL(flags->platform);
        if (!url) return base::Ok();
        auto version = refresh(*url, flags->platform_ca, std::chrono::seconds(5));
        if (!version) return base::Ok();
        qb::frame::update::Notifier n = qb::frame::update::New(qb::frame::Version());
        n.platform_url = *url;
        n.state_path = flags->state_file;
        (void)n.Record(*version);
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(&flags->platform, "platform", "", "", "URL for the platform backend API");
  cmd->Flags().StringVar(&flags->platform_ca, "platform-ca", "", "",
                         "CUSTOM CA file for the Platform API");
  cmd->Flags().StringVar(&flags->state_file, "state-file", "", "", "path of the update state file");
  std::ostringstream sink;
  cmd->SetOut(&sink);
  cmd->SetErr(&sink);
  (void)cmd->Execute(args);
}

void NotifyUpdate(cli::Command& root, const cli::Args& args) {
  auto found = root.Find(args);
  if (!found || !found->cmd || !qb::frame::update::ShouldRunAfter(*found->cmd)) return;
  qb::frame::update::New(qb::frame::Version()).AfterCommand(qb::frame::Flags().output == "json");
}

}  // namespace qb::app
