// Workflows and their runs as plain records: the control plane's workflow
// of one pipeline of a project (with its contract, run count and last run),
// the five workflow actions, the workflow table, the run labels and the
// run-status filter names.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   admin::WorkflowListResult page = TRY(admin::WorkflowList(opts, 2, 10));
//   TRY(admin::WorkflowListTableOutput(page, /*full=*/false));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/contract.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "frame/root.h"

namespace controlplane::v1 {
class WorkflowItem;
class WorkflowRunItem;
}  // namespace controlplane::v1

namespace qb::admin {

struct ProjectVersion {
  std::string id;
  std::string version;
  bool prerelease = false;
  bool mark_as_released = false;
};

struct WorkflowItem;

struct WorkflowRunItem {
  std::string id;
  std::string state;
  std::string reason;
  base::TimePoint created_at{};
  std::optional<base::TimePoint> finished_at;
  std::shared_ptr<WorkflowItem> workflow;
  std::string run_url;
  std::string runner_type;
  std::optional<WorkflowContractVersionItem> contract_version;
  int32_t contract_revision_used = 0;
  int32_t contract_revision_latest = 0;
  ProjectVersion project_version;
  std::string policy_status;
};

struct WorkflowItem {
  std::string name;
  std::string description;
  std::string id;
  std::string team;
  std::string project;
  base::TimePoint created_at{};
  int32_t runs_count = 0;
  std::string contract_name;
  int32_t contract_revision_latest = 0;
  std::shared_ptr<WorkflowRunItem> last_run;
  std::string workflow_template_id;

  // "project/name".
  std::string NamespacedName() const { return project + "/" + name; }
};

struct OffsetPagination {
  int32_t page = 0;
  int32_t page_size = 0;
  int32_t total_pages = 0;
  int32_t total_count = 0;
};

struct WorkflowListResult {
  std::vector<WorkflowItem> workflows;
  std::optional<OffsetPagination> pagination;
};

base::Json ToJson(const ProjectVersion& v);
base::Json ToJson(const WorkflowRunItem& v);
base::Json ToJson(const WorkflowItem& v);
base::Json ToJson(const OffsetPagination& v);
base::Json ToJson(const WorkflowListResult& v);

std::optional<WorkflowItem> WorkflowItemOf(const controlplane::v1::WorkflowItem* msg);
std::optional<WorkflowRunItem> WorkflowRunItemOf(const controlplane::v1::WorkflowRunItem* msg);

// Labels of the run records.
std::string HumanizedRunnerType(int runner_type);
std::string HumanizedRunStatus(int status);
std::string HumanizedPolicyStatus(std::optional<bool> has_violations);

// A fresh map from a run-status name without "RUN_STATUS_" to its value.
std::map<std::string, int> RunStatusFilterNames();

struct WorkflowCreateOpts {
  std::string name, description, project_name, team, contract_name;
  std::string contract_bytes;
};

struct WorkflowUpdateOpts {
  std::optional<std::string> description, team, contract_name;
};

// The actions return the control plane's failure exactly as received.
base::Result<WorkflowItem> WorkflowCreate(const frame::ActionsOpts& opts,
                                          const WorkflowCreateOpts& o);

base::Result<WorkflowItem> WorkflowUpdate(const frame::ActionsOpts& opts, const std::string& name,
                                          const std::string& project, const WorkflowUpdateOpts& o);

base::Status WorkflowDelete(const frame::ActionsOpts& opts, const std::string& name,
                            const std::string& project);

base::Result<WorkflowItem> WorkflowDescribe(const frame::ActionsOpts& opts, const std::string& name,
                                            const std::string& project);

base::Result<WorkflowListResult> WorkflowList(const frame::ActionsOpts& opts, int64_t page,
                                              int64_t page_size);

// The workflow table (eight columns with the full-report switch on).
// `full` adds the columns of `--full`.
base::Status WorkflowListTableOutput(const WorkflowListResult& result, bool full);

// The info lines after an offset-paged list: "Showing [a-b] out of n" and
// "Next page available: p".
void LogOffsetPagination(const base::Logger& log, int64_t page, int64_t limit, size_t received,
                         const OffsetPagination& p);

}  // namespace qb::admin
