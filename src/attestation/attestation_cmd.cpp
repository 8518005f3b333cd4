#include "attestation/attestation_cmd.h"

#include <google/protobuf/util/json_util.h>

#include "attestation/add_cmd.h"
#include "attestation/deps.h"
#include "attestation/event_cmd.h"
#include "attestation/init_cmd.h"
#include "attestation/push_cmd.h"
#include "attestation/reset_verify_cmd.h"
#include "attestation/setup.h"
#include "attestation/status.h"
#include "attestation/v1/crafting_state.pb.h"
#include "base/files.h"
#include "base/gotext.h"
#include "crafter/state_filesystem.h"
#include "frame/errors.h"
#include "frame/repository_config.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/token.h"

namespace qb::attestation {

std::vector<SubcommandFactory>& Subcommands() {
  static auto* v = new std::vector<SubcommandFactory>{
      NewAttestationInitCmd,  NewAttestationAddCmd,   NewAttestationStatusCmd,
      NewAttestationPushCmd,  NewAttestationResetCmd, NewAttestationVerifyCmd,
      NewAttestationEventCmd,
  };
  return *v;
}

void FlagAttestationID(cli::Command& cmd, GroupFlags& group) {
  cmd.Flags().StringVar(&group.attestation_id, "attestation-id", "", "",
                        "Unique identifier of the in-progress attestation");
}

namespace {

bool ConsultsRepositoryFile(const std::string& name) {
  for (const char* n : {"init", "add", "push", "status", "reset", "event"})
    if (name == n) return true;
  return false;
}

base::Status GroupPreRun(const GroupFlags& group, cli::Command& cmd, const cli::Args& args) {
  frame::ProcessLogger() = frame::ProcessLogger().WithLevel(
      frame::Flags().debug ? base::Level::kDebug : base::Level::kInfo);
  frame::SetGracefulExit(group.graceful_exit);
  TRY(ResolveAttestationOrganization(cmd, group));
  // The root's persistent pre-run, as the graft may have wrapped it.
  const cli::RunFunc& root_pre = cmd.Root().PersistentPreRun();
  if (root_pre) return root_pre(cmd, args);
  return base::Ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewAttestationCmd() {
  auto flags = std::make_shared<GroupFlags>();
  auto group = cli::Command::New({
      .use = "attestation",
      .aliases = {"att"},
      .short_help = "Craft Software Supply Chain Attestations",
      .example = "Refer to https://docs.quillbeam.dev/getting-started/attestation-crafting",
      .persistent_pre_run = [flags](
                                cli::Command& cmd,
                                const cli::Args& args) { return GroupPreRun(*flags, cmd, args); },
  });
  cli::FlagSet& pf = group->PersistentFlags();
  pf.BoolVar(&flags->remote_state, "remote-state", "", false,
             "Store the attestation state remotely (preview feature)")
      .Hidden();
  pf.BoolVar(&flags->graceful_exit, "graceful-exit", "", false,
             "exit 0 in case of error. NOTE: this flag will be removed once Quillbeam reaches 1.0");
  pf.StringVar(&flags->local_state_path, "local-state-path", "", "",
               std::string("path to store the attestation state locally, default: [tmpDir]/") +
                   kDefaultStateFileName);
  for (const auto& make : Subcommands()) group->AddCommand(make(flags));
  return group;
}

std::string OrgFromLocalState(const std::string& state_path) {
  auto path = AttestationStatePath(state_path);
  if (!path) return "";
  auto text = crafter::ReadStateFileText(*path);
  if (!text || !*text) return "";
  ::attestation::v1::CraftingState state;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  if (!google::protobuf::util::JsonStringToMessage(**text, &state, opts).ok()) return "";
  if (!state.has_attestation() || !state.attestation().has_workflow()) return "";
  return state.attestation().workflow().organization();
}

base::Status ResolveAttestationOrganization(cli::Command& cmd, const GroupFlags& group) {
  if (frame::OrganizationExplicitlySelected(cmd)) return base::Ok();
  auto& log = frame::ProcessLogger();
  std::string in_progress;
  if (cmd.Name() != "init" && !group.remote_state && group.attestation_id.empty())
    in_progress = OrgFromLocalState(group.local_state_path);

  std::string repo_org, repo_file;
  if (ConsultsRepositoryFile(cmd.Name())) {
    auto loaded = frame::LoadQuillbeamYML(".");
    if (loaded) {
      repo_org = loaded->config.organization;
      repo_file = loaded->path.string();
    } else if (!base::Is(loaded.error(), frame::ErrQuillbeamYMLNotFound())) {
      log.Warn("failed to load repository organization", {{"error", loaded.error()}});
    }
  }

  if (!in_progress.empty()) {
    if (!repo_org.empty() && repo_org != in_progress) {
      log.Info(
          "using organization of the attestation in progress instead of the repository "
          "config",
          {{"organization", in_progress},
           {"repositoryOrganization", repo_org},
           {"file", repo_file}});
    }
    cmd.SetAnnotation(frame::kAttestationOrganization, in_progress);
    return base::Ok();
  }
  if (!repo_org.empty()) {
    frame::AuthToken tok = frame::LoadAuthToken(cmd);
    std::string other = frame::MismatchedOrganization(tok.token, repo_org);
    if (!other.empty()) {
      return base::Failf(
          "credentials belong to organization {} but {} is configured in {}: use an API token "
          "for {} or remove organization from {}",
          base::Quote(other), base::Quote(repo_org), repo_file, base::Quote(repo_org), repo_file);
    }
    cmd.SetAnnotation(frame::kAttestationOrganization, repo_org);
    if (!repo_file.empty()) cmd.SetAnnotation(frame::kAttestationOrganizationFile, repo_file);
    if (frame::Settings::Global().GetString(frame::kKeyOrganization) != repo_org)
      log.Info("using organization from repository config",
               {{"organization", repo_org}, {"file", repo_file}});
  }
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> ExtractAnnotations(
    const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos)
      return base::Failf("invalid annotation {}, the format must be key=value", base::Quote(e));
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

}  // namespace qb::attestation
