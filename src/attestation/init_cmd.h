// attestation init and its action.
//
//   auto a = TRY(NewAttestationInit({.actions = opts, .dry_run = false}));
//   std::string id = TRY(a->Run({.project_name = "p", .workflow_name = "w"}));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attestation/action.h"
#include "attestation/deps.h"
#include "cli/command.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "frame/root.h"

namespace qb::attestation {

// The contract demands a runner kind that was not detected.
struct ErrRunnerContextNotFound {
  explicit ErrRunnerContextNotFound(std::string runner_type);
  std::string runner_type;
};
base::Error RunnerContextNotFoundErr(const std::string& runner_type);

// "remote state is not compatible with dry-run mode"
const base::Error& ErrRemoteStateDryRun();

struct AttestationInitOpts {
  const frame::ActionsOpts* actions = nullptr;
  bool dry_run = false;
  bool force = false;
  bool use_remote_state = false;
  std::string local_state_path;
  std::string cas_uri;
  std::string cas_ca_path;
  bool connection_insecure = false;
  CallLimits limits;
};

struct AttestationInitRunOpts {
  int64_t contract_revision = 0;
  std::string project_name;
  std::string project_version;
  bool use_latest_version = false;
  bool project_version_release = false;
  bool require_existing_version = false;
  std::string workflow_name;
  std::string contract_ref;
  std::vector<std::string> collectors;
  std::optional<bool> mark_as_latest;
  std::optional<bool> is_pull_request;
};

class AttestationInit {
 public:
  // The attestation identifier; empty in a dry run.
  base::Result<std::string> Run(const AttestationInitRunOpts& opts);
  const CallLimits& limits() const { return opts_.limits; }

 private:
  friend base::Result<std::unique_ptr<AttestationInit>> NewAttestationInit(
      const AttestationInitOpts& opts);
  AttestationInitOpts opts_;
  BuiltCrafter c_;
  // The run a previous attempt opened, reused by a retry.
  std::optional<controlplane::v1::AttestationServiceInitResponse::Result> opened_run_;
  bool state_created_ = false;
};

base::Result<std::unique_ptr<AttestationInit>> NewAttestationInit(const AttestationInitOpts& opts);

base::Result<::attestation::v1::Attestation::Auth> ExtractAuthInfo(const std::string& raw_token);
std::string IgnoredGateOptOutsWarning(const ::attestation::v1::CraftingState& state);

// The contract's materials followed by those its policy groups require
// that it does not declare itself. "failed to load policy group: ..."
base::Result<google::protobuf::RepeatedPtrField<workflowcontract::v1::CraftingSchema::Material>>
MergePolicyGroupMaterials(
    const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment>& groups,
    const google::protobuf::RepeatedPtrField<workflowcontract::v1::CraftingSchema::Material>&
        materials,
    const base::Logger& logger, const crafter::AttestationClient& client);
base::Status EnrichContractMaterials(workflowcontract::v1::CraftingSchema& v1,
                                     const base::Logger& logger,
                                     const crafter::AttestationClient& client);
base::Status EnrichContractMaterialsV2(workflowcontract::v1::CraftingSchemaV2& v2,
                                       const base::Logger& logger,
                                       const crafter::AttestationClient& client);

// `given` when the user set --pr, else what the runner's environment says.
base::Result<bool> ResolvePRMode(const crafter::runners::SupportedRunner* runner,
                                 std::optional<bool> given);

struct GroupFlags;
std::unique_ptr<cli::Command> NewAttestationInitCmd(const std::shared_ptr<GroupFlags>& group);

}  // namespace qb::attestation
