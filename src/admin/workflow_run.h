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
