// The status of the attestation in progress: the result record (as JSON and
// as tables), the action that reads it from the crafting state, and the
// `attestation status` command. init prints it after opening an
// attestation, add returns its materials as status materials, push
// completes it.
//
//   auto st = TRY(NewAttestationStatus({.actions = opts, .local_state_path = p}));
//   AttestationStatusResult r = TRY(st->Run(id));
//   TRY(FullStatusTable(r));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "admin/policy_rows.h"
#include "admin/workflow.h"
#include "attestation/action.h"
#include "attestation/deps.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "frame/root.h"

namespace qb::attestation {

using admin::Annotation;
using admin::kAttestationEvaluationsKey;
using admin::PolicyEvaluation;
using admin::PolicyReference;
using admin::PolicyViolation;
using admin::ProjectVersion;

struct AttestationStatusMaterial {
  std::string name, value, hash, tag, filename, type;
  std::vector<Annotation> annotations;
  bool set = false, is_output = false, required = false, skip_upload = false;
  std::string group;
};

struct AttestationStatusWorkflowMeta {
  std::string workflow_id, name, team, project, contract_revision, contract_name, organization;
  std::optional<ProjectVersion> project_version;
};

struct AttestationResultRunnerContext {
  std::map<std::string, std::string> env_vars;
  std::string job_url, runner_type;
};

struct AttestationStatusResult {
  std::string attestation_id;
  std::chrono::system_clock::time_point initialized_at{};
  AttestationStatusWorkflowMeta workflow_meta;
  std::vector<AttestationStatusMaterial> materials;
  std::map<std::string, std::string> env_vars;
  AttestationResultRunnerContext runner_context;
  bool dry_run = false;
  std::vector<Annotation> annotations;
  bool is_pushed = false;
  std::map<std::string, std::vector<PolicyEvaluation>> policy_evaluations;
  bool has_policy_violations = false;
  bool must_block_on_policy_violations = false;
  std::string policy_enforcement_source;
  std::vector<std::string> ignored_gate_opt_outs;
  std::string timestamp_authority;
  std::string attestation_view_url;
  std::string digest;
  std::optional<std::string> terminal_output;
};

base::Json ToJson(const AttestationStatusMaterial& m);
using admin::ToJson;
base::Json ToJson(const AttestationStatusResult& r);

struct AttestationStatusOpts {
  const frame::ActionsOpts* actions = nullptr;
  bool use_remote_state = false;
  bool is_pushed = false;
  std::string local_state_path;
};

class AttestationStatus {
 public:
  base::Result<AttestationStatusResult> Run(const std::string& attestation_id);

 private:
  friend base::Result<std::unique_ptr<AttestationStatus>> NewAttestationStatus(
      const AttestationStatusOpts& opts);
  const frame::ActionsOpts* actions_ = nullptr;
  BuiltCrafter c_;
  bool is_pushed_ = false;
};

base::Result<std::unique_ptr<AttestationStatus>> NewAttestationStatus(
    const AttestationStatusOpts& opts);

// Evaluations of the state grouped by material name, and whether any has a
// violation (suppressed ones included).
std::pair<std::map<std::string, std::vector<PolicyEvaluation>>, bool> GetPolicyEvaluations(
    const ::attestation::v1::CraftingState& state);
PolicyEvaluation PolicyEvaluationStateToAction(const ::attestation::v1::PolicyEvaluation& e);
base::Result<AttestationStatusMaterial> AttMaterialToAction(
    const ::attestation::v1::Attestation::Material& m);

using admin::PoliciesTable;

base::Status AttestationStatusTableOutput(const AttestationStatusResult& r, std::ostream& out,
                                          bool full);
base::Status SimpleStatusTable(const AttestationStatusResult& r);
base::Status FullStatusTable(const AttestationStatusResult& r);

struct GroupFlags;
std::unique_ptr<cli::Command> NewAttestationStatusCmd(const std::shared_ptr<GroupFlags>& group);

}  // namespace qb::attestation
