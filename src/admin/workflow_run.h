// Workflow runs: the run list action and its table.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   auto page = TRY(admin::WorkflowRunList(opts, {.project_name = "core"}));
//   for (const auto& r : page.result) use(r.id, r.state);
#pragma once

#include <string>
#include <vector>

#include "admin/workflow.h"
#include "base/error.h"
#include "frame/root.h"

namespace qb::admin {

struct RunPaginationOpts {
  int32_t limit = 0;
  std::string next_cursor;
};

struct WorkflowRunListOpts {
  std::string workflow_name, project_name, project_version;
  RunPaginationOpts pagination;
  std::string status;         // a name of RunStatusFilterNames, or empty
  std::string policy_status;  // "all", "failed", "passed" or empty
};

struct PaginatedWorkflowRunItem {
  std::vector<WorkflowRunItem> result;
  RunPaginationOpts pagination_meta;  // the cursor of the following page
};

base::Result<PaginatedWorkflowRunItem> WorkflowRunList(const frame::ActionsOpts& opts,
                                                       const WorkflowRunListOpts& o);

// The status filter names in byte order.
std::vector<std::string> ListAvailableWorkflowStatusFlag();
// "" without a version text, "1.0.0-rc1 (prerelease)", or the version.
std::string RunVersionString(const ProjectVersion& v);
// `full` adds the columns of `--full`.
base::Status WorkflowRunListTableOutput(const std::vector<WorkflowRunItem>& runs, bool full);

}  // namespace qb::admin

#include <optional>

#include "admin/policy_rows.h"
#include "crafter/statement.h"
#include "sigstore/dsse.h"
#include "sigstore/x509.h"

namespace qb::admin {

struct WorkflowRunDescribeOpts {
  std::string run_id, digest;
  bool verify = false;
  std::string public_key_ref, cert_path, cert_chain_path;
};

// Checks the envelope's signature with a PEM public key, or with a PEM
// signing certificate whose chain (intermediates, then root) must verify.
// Each is a local file or an https address.
// A certificate replaces the key when both are given.
base::Status VerifyEnvelope(const sigstore::Envelope& env, const WorkflowRunDescribeOpts& o);
// Every PEM certificate of a local file or an https address, in order.
base::Result<std::vector<sigstore::Certificate>> LoadCertificates(const std::string& path);

struct EnvVar {
  std::string name, value;
};

// The attestation form of a run event's attributes.
struct RunEventAttestation {
  std::string contract_name;
  int32_t contract_revision = 0;
  std::string runner_type;
  bool remote_state = false;
  std::string cli_version, attestation_digest;
  std::optional<RunEventPolicyCount> policies;
};

// The material form of a run event's attributes.
struct RunEventMaterial {
  std::string name, material_type, value, digest;
  bool in_contract = false, added_by_collector = false;
  std::optional<RunEventPolicyCount> policies;
  std::string step;  // the custom step the material was added in
};

struct RunEventProgress {
  int64_t current = 0, total = 0;
};

// One recorded run event; source, type and status are the lower-case value
// names without their prefix ("cli", "material", "succeeded").
struct RunEvent {
  std::string id;
  std::optional<base::TimePoint> created_at;
  std::string source, type, key, status, message;
  std::optional<RunEventAttestation> attestation;
  std::optional<RunEventMaterial> material;
  std::optional<RunEventProgress> progress;
};

// One expected or added material of a run in progress.
struct RunProgressMaterial {
  std::string name, type;
  std::string requirement;  // "required", "optional", "one_of_group", "not_in_contract" or ""
  std::string group;
  std::string status;  // "missing", "provided", "failed" or ""
  std::string value;
  std::optional<RunEventPolicyCount> policies;
  std::string last_error;
  int32_t failed_attempts = 0;
};

struct RunProgress {
  std::vector<RunProgressMaterial> materials;
  int32_t required_total = 0, required_provided = 0;
  std::optional<RunEventPolicyCount> attestation_policies;
};

struct WorkflowRunAttestationItem {
  sigstore::Envelope envelope;
  std::string bundle;            // as stored, empty when the run has none
  crafter::Statement statement;  // the payload's in-toto statement
  std::vector<Material> materials;
  std::vector<EnvVar> env_vars;
  std::vector<Annotation> annotations;
  std::string digest;
  PolicyEvaluationMap policy_evaluations;
  PolicyEvaluationStatus policy_evaluation_status;
  std::optional<PolicyEvaluationsRef> policy_evaluations_ref;
  std::string attestation_view_url;
};

struct WorkflowRunItemFull {
  WorkflowRunItem workflow_run;
  WorkflowItem workflow;
  std::optional<WorkflowRunAttestationItem> attestation;
  // One of the two checks below passed.
  bool verified = false;
  // The stored bundle against the control plane's trusted root; absent when
  // the run has no bundle.
  std::optional<bool> bundle_verified;
  // The envelope against the key or certificate the caller named; absent
  // when none was named (a failure fails the describe).
  std::optional<bool> key_verified;
  std::vector<RunEvent> events;
  std::optional<RunProgress> progress;
};

base::Json ToJson(const RunEvent& e);
base::Json ToJson(const RunProgress& p);
base::Json ToJson(const WorkflowRunItemFull& v);

base::Result<WorkflowRunItemFull> WorkflowRunDescribe(const frame::ActionsOpts& opts,
                                                      const WorkflowRunDescribeOpts& o);

// The attestation in the chosen form: table, json, statement, attestation
// or payload-pae.
base::Status EncodeAttestationOutput(const WorkflowRunItemFull& r, const std::string& format,
                                     std::ostream& out);
base::Status WorkflowRunDescribeTableOutput(const WorkflowRunItemFull& r);

}  // namespace qb::admin
