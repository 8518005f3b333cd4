#include "admin/workflow_run.h"

#include <fmt/format.h>

#include "admin/context.h"
#include "base/gotext.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "frame/connection.h"
#include "frame/output.h"

namespace qb::admin {

namespace pb = controlplane::v1;

base::Result<PaginatedWorkflowRunItem> WorkflowRunList(const frame::ActionsOpts& opts,
                                                       const WorkflowRunListOpts& o) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowRunServiceListRequest req;
  req.set_workflow_name(o.workflow_name);
  req.set_project_name(o.project_name);
  req.set_project_version_name(o.project_version);
  req.mutable_pagination()->set_cursor(o.pagination.next_cursor);
  req.mutable_pagination()->set_limit(o.pagination.limit);
  auto names = RunStatusFilterNames();
  if (auto it = names.find(o.status); it != names.end())
    req.set_status(static_cast<pb::RunStatus>(it->second));
  if (o.policy_status == "all")
    req.set_policy_violations(pb::POLICY_VIOLATIONS_FILTER_UNSPECIFIED);
  else if (o.policy_status == "failed")
    req.set_policy_violations(pb::POLICY_VIOLATIONS_FILTER_WITH_VIOLATIONS);
  else if (o.policy_status == "passed")
    req.set_policy_violations(pb::POLICY_VIOLATIONS_FILTER_WITHOUT_VIOLATIONS);
  auto resp = TRY(opts.cp_connection->Call(&pb::WorkflowRunService::Stub::List, req));
  PaginatedWorkflowRunItem out;
  for (const auto& r : resp.result()) out.result.push_back(*WorkflowRunItemOf(&r));
  if (resp.has_pagination()) out.pagination_meta.next_cursor = resp.pagination().next_cursor();
  return out;
}

std::vector<std::string> ListAvailableWorkflowStatusFlag() {
  std::vector<std::string> out;
  for (const auto& [name, _] : RunStatusFilterNames())
    out.push_back(name);  // map order is byte order
  return out;
}

std::string RunVersionString(const ProjectVersion& v) {
  if (v.version.empty()) return "";
  if (v.prerelease) return v.version + " (prerelease)";
  return v.version;
}

base::Status WorkflowRunListTableOutput(const std::vector<WorkflowRunItem>& runs, bool full) {
  std::ostream& out = frame::Stdout();
  if (runs.empty()) {
    out << "there are no workflow runs yet\n";
    return base::Ok();
  }
  auto t = frame::NewTableWriterWithWriter(out);
  frame::TableRow header = {"ID",         "Workflow", "Version", "State", "Policy Status",
                            "Created At", "Runner"};
  if (full) {
    header.push_back("Finished At");
    header.push_back("Failure reason");
  }
  t->AppendHeader(header);
  for (const auto& r : runs) {
    frame::TableRow row = {r.id,
                           r.workflow ? r.workflow->NamespacedName() : "",
                           RunVersionString(r.project_version),
                           r.state,
                           r.policy_status,
                           base::FormatTableDate(r.created_at),
                           r.runner_type};
    if (full) {
      row.push_back(r.finished_at ? base::FormatTableDate(*r.finished_at) : "");
      row.push_back(r.reason);
    }
    t->AppendRow(row);
  }
  t->Render();
  return base::Ok();
}

}  // namespace qb::admin
