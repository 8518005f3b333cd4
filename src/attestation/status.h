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

#include "attestation/action.h"
#include "attestation/deps.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "frame/root.h"

namespace qb::attestation {

// Statement-level evaluations are grouped under this name.
inline constexpr const char* kAttestationEvaluationsKey = "QUILLBEAM.ATTESTATION";

struct Annotation {
  std::string name, value;
};

struct PolicyViolation {
  std::string subject, message;
  bool suppress = false;
  base::Json vulnerability, sast, license_violation;  // null when absent
};

struct PolicyReference {
  std::string name;
};

struct PolicyEvaluation {
  std::string name, material_name, description;
  std::map<std::string, std::string> annotations;
  std::vector<PolicyViolation> violations;
  std::optional<PolicyReference> policy_reference;
  bool skipped = false;
  std::vector<std::string> skip_reasons;
  bool gate = false;
};

struct ProjectVersion {
  std::string id, version;
  bool prerelease = false, mark_as_released = false;
};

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
base::Json ToJson(const PolicyEvaluation& e);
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

// Rows of the policies table for the evaluations (the attestation
// commands pass the global --debug flag as full).
void PoliciesTable(const std::vector<PolicyEvaluation>& evals, frame::TableWriter& t, bool full);

base::Status AttestationStatusTableOutput(const AttestationStatusResult& r, std::ostream& out,
                                          bool full);
base::Status SimpleStatusTable(const AttestationStatusResult& r);
base::Status FullStatusTable(const AttestationStatusResult& r);

// A line break before any character that would pass `width` columns.
std::string HardWrap(const std::string& text, size_t width);

std::unique_ptr<cli::Command> NewAttestationStatusCmd();

}  // namespace qb::attestation
