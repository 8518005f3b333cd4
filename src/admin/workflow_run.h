// Workflow runs: the run list action and its table.
//
//   admin::WorkflowRunList list(opts);
//   auto page = TRY(list.Run({.project_name = "core", .pagination = {.limit = 10}}));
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

class WorkflowRunList {
 public:
  explicit WorkflowRunList(const frame::ActionsOpts& opts) : opts_(opts) {}
  base::Result<PaginatedWorkflowRunItem> Run(const WorkflowRunListOpts& o);

 private:
  const frame::ActionsOpts& opts_;
};

// The status filter names in byte order.
std::vector<std::string> ListAvailableWorkflowStatusFlag();
// "" without a version text, "1.0.0-rc1 (prerelease)", or the version.
std::string RunVersionString(const ProjectVersion& v);
base::Status WorkflowRunListTableOutput(const std::vector<WorkflowRunItem>& runs);

}  // namespace qb::admin

#include <optional>

#include "admin/policy_rows.h"
#include "sigstore/dsse.h"

namespace qb::admin {

struct WorkflowRunDescribeOpts {
  std::string run_id, digest;
  bool verify = false;
  std::string public_key_ref, cert_path, cert_chain_path;
};

// Checks the envelope's signature with a PEM public key, or with a PEM
// signing certificate whose chain (intermediates, then root) must verify.
// Each is a local file or an https address.
base::Status VerifyEnvelope(const sigstore::Envelope& env, const WorkflowRunDescribeOpts& o);

struct EnvVar {
  std::string name, value;
};

struct RunEvent {
  std::string id;
  std::optional<base::TimePoint> created_at;
  std::string source, type, key, status, message;
};

struct WorkflowRunAttestationItem {
  sigstore::Envelope envelope;
  std::string bundle;     // as stored, empty when the run has none
  base::Json statement;   // the payload's in-toto statement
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
  bool verified = false;
  std::vector<RunEvent> events;
};

base::Json ToJson(const WorkflowRunItemFull& v);

class WorkflowRunDescribe {
 public:
  explicit WorkflowRunDescribe(const frame::ActionsOpts& opts) : opts_(opts) {}
  base::Result<WorkflowRunItemFull> Run(const WorkflowRunDescribeOpts& o);

 private:
  const frame::ActionsOpts& opts_;
};

// The attestation in the chosen form: table, json, statement, attestation
// or payload-pae.
base::Status EncodeAttestationOutput(const WorkflowRunItemFull& r, const std::string& format,
                                     std::ostream& out);
base::Status WorkflowRunDescribeTableOutput(const WorkflowRunItemFull& r);

}  // namespace qb::admin
