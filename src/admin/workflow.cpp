#include "admin/workflow.h"

#include "admin/context.h"

#include <fmt/format.h>

#include <algorithm>

#include "controlplane/v1/response_messages.pb.h"
#include "controlplane/v1/workflow.grpc.pb.h"
#include "frame/connection.h"
#include "frame/output.h"

namespace qb::admin {

namespace pb = controlplane::v1;

base::Json ToJson(const ProjectVersion& v) {
  base::Json j = base::Json::object();
  j["id"] = v.id;
  if (!v.version.empty()) j["version"] = v.version;
  j["prerelease"] = v.prerelease;
  j["markAsRelease"] = v.mark_as_released;
  return j;
}

base::Json ToJson(const WorkflowRunItem& v) {
  base::Json j = base::Json::object();
  j["id"] = v.id;
  j["state"] = v.state;
  if (!v.reason.empty()) j["reason"] = v.reason;
  j["createdAt"] = base::FormatRFC3339Nano(v.created_at);
  if (v.finished_at) j["finishedAt"] = base::FormatRFC3339Nano(*v.finished_at);
  if (v.workflow) j["workflow"] = ToJson(*v.workflow);
  if (!v.run_url.empty()) j["runURL"] = v.run_url;
  if (!v.runner_type.empty()) j["runnerType"] = v.runner_type;
  if (v.contract_version) j["contractVersion"] = ToJson(*v.contract_version);
  j["contractRevisionUsed"] = v.contract_revision_used;
  j["contractRevisionLatest"] = v.contract_revision_latest;
  j["projectVersion"] = ToJson(v.project_version);
  if (!v.policy_status.empty()) j["policyStatus"] = v.policy_status;
  return j;
}

base::Json ToJson(const WorkflowItem& v) {
  base::Json j = base::Json::object();
  j["name"] = v.name;
  if (!v.description.empty()) j["description"] = v.description;
  j["id"] = v.id;
  j["team"] = v.team;
  if (!v.project.empty()) j["project"] = v.project;
  j["createdAt"] = base::FormatRFC3339Nano(v.created_at);
  j["runsCount"] = v.runs_count;
  if (!v.contract_name.empty()) j["contractName"] = v.contract_name;
  if (v.contract_revision_latest != 0) j["contractRevisionLatest"] = v.contract_revision_latest;
  if (v.last_run) j["lastRun"] = ToJson(*v.last_run);
  if (!v.workflow_template_id.empty()) j["workflowTemplateId"] = v.workflow_template_id;
  return j;
}

base::Json ToJson(const OffsetPagination& v) {
  return {{"page", v.page},
          {"pageSize", v.page_size},
          {"totalPages", v.total_pages},
          {"totalCount", v.total_count}};
}

base::Json ToJson(const WorkflowListResult& v) {
  base::Json j = base::Json::object();
  if (v.workflows.empty()) {
    j["workflows"] = nullptr;
  } else {
    j["workflows"] = base::Json::array();
    for (const auto& w : v.workflows) j["workflows"].push_back(ToJson(w));
  }
  j["pagination"] = v.pagination ? ToJson(*v.pagination) : base::Json(nullptr);
  return j;
}

std::string HumanizedRunnerType(int t) {
  static const char* kLabels[] = {
      "Unspecified",     "GitHub",           "GitLab",          "Azure Pipeline",
      "Jenkins Job",     "CircleCI Build",   "Dagger Pipeline", "TeamCity Pipeline",
      "Tekton Pipeline", "Quillbeam Sandbox"};
  if (t < 0 || t >= static_cast<int>(std::size(kLabels))) return "Unknown";
  return kLabels[t];
}

std::string HumanizedRunStatus(int s) {
  static const char* kLabels[] = {"unspecified", "in progress", "success",
                                  "failed",      "expired",     "canceled"};
  if (s < 0 || s >= static_cast<int>(std::size(kLabels))) return "";
  return kLabels[s];
}

std::string HumanizedPolicyStatus(std::optional<bool> has_violations) {
  if (!has_violations) return "N/A";
  return *has_violations ? "failed" : "passed";
}

std::map<std::string, int> RunStatusFilterNames() {
  std::map<std::string, int> out;
  const auto* d = pb::RunStatus_descriptor();
  for (int i = 0; i < d->value_count(); i++) {
    const auto* v = d->value(i);
    if (v->name() == "RUN_STATUS_UNSPECIFIED") continue;
    std::string name = v->name();
    if (name.starts_with("RUN_STATUS_")) name = name.substr(11);
    out[name] = v->number();
  }
  return out;
}

std::optional<WorkflowRunItem> WorkflowRunItemOf(const pb::WorkflowRunItem* m) {
  if (!m) return std::nullopt;
  WorkflowRunItem r;
  r.id = m->id();
  r.reason = m->reason();
  r.state = HumanizedRunStatus(m->status());
  r.run_url = m->job_url();
  r.runner_type = HumanizedRunnerType(m->runner_type());
  r.contract_revision_used = m->contract_revision_used();
  r.contract_revision_latest = m->contract_revision_latest();
  r.created_at = TimeOf(m->created_at());
  if (m->has_finished_at()) r.finished_at = TimeOf(m->finished_at());
  if (m->has_workflow())
    if (auto w = WorkflowItemOf(&m->workflow())) r.workflow = std::make_shared<WorkflowItem>(*w);
  if (m->has_contract_version())
    r.contract_version = WorkflowContractVersionItemOf(m->contract_version());
  r.project_version.id = m->version().id();
  r.project_version.version = m->version().version();
  r.project_version.prerelease = m->version().prerelease();
  r.policy_status = HumanizedPolicyStatus(m->has_has_policy_violations()
                                              ? std::optional<bool>(m->has_policy_violations())
                                              : std::nullopt);
  return r;
}

std::optional<WorkflowItem> WorkflowItemOf(const pb::WorkflowItem* m) {
  if (!m) return std::nullopt;
  WorkflowItem w;
  w.name = m->name();
  w.id = m->id();
  w.project = m->project();
  w.team = m->team();
  w.runs_count = m->runs_count();
  w.contract_name = m->contract_name();
  w.contract_revision_latest = m->contract_revision_latest();
  w.description = m->description();
  w.workflow_template_id = m->workflow_template_id();
  w.created_at = TimeOf(m->created_at());
  if (m->has_last_run())
    if (auto r = WorkflowRunItemOf(&m->last_run()))
      w.last_run = std::make_shared<WorkflowRunItem>(*r);
  return w;
}

base::Result<WorkflowItem> WorkflowCreate(const frame::ActionsOpts& opts,
                                          const WorkflowCreateOpts& o) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowServiceCreateRequest req;
  req.set_name(o.name);
  req.set_project_name(o.project_name);
  req.set_team(o.team);
  req.set_contract_name(o.contract_name);
  req.set_contract_bytes(o.contract_bytes);
  req.set_description(o.description);
  auto resp = TRY(opts.cp_connection->Call(&pb::WorkflowService::Stub::Create, req));
  return WorkflowItemOf(&resp.result()).value();
}

base::Result<WorkflowItem> WorkflowUpdate(const frame::ActionsOpts& opts, const std::string& name,
                                          const std::string& project, const WorkflowUpdateOpts& o) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowServiceUpdateRequest req;
  req.set_name(name);
  req.set_project_name(project);
  if (o.team) req.set_team(*o.team);
  if (o.description) req.set_description(*o.description);
  if (o.contract_name) req.set_contract_name(*o.contract_name);
  auto resp = TRY(opts.cp_connection->Call(&pb::WorkflowService::Stub::Update, req));
  return WorkflowItemOf(&resp.result()).value();
}

base::Status WorkflowDelete(const frame::ActionsOpts& opts, const std::string& name,
                            const std::string& project) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowServiceDeleteRequest req;
  req.set_name(name);
  req.set_project_name(project);
  TRY(opts.cp_connection->Call(&pb::WorkflowService::Stub::Delete, req));
  return base::Ok();
}

base::Result<WorkflowItem> WorkflowDescribe(const frame::ActionsOpts& opts, const std::string& name,
                                            const std::string& project) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowServiceViewRequest req;
  req.set_name(name);
  req.set_project_name(project);
  auto resp = TRY(opts.cp_connection->Call(&pb::WorkflowService::Stub::View, req));
  return WorkflowItemOf(&resp.result()).value();
}

base::Result<WorkflowListResult> WorkflowList(const frame::ActionsOpts& opts, int64_t page,
                                              int64_t page_size) {
  if (page < 1) return base::Fail("page must be greater or equal to 1");
  if (page_size < 1) return base::Fail("page-size must be greater or equal to 1");
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowServiceListRequest req;
  req.mutable_pagination()->set_page(static_cast<int32_t>(page));
  req.mutable_pagination()->set_page_size(static_cast<int32_t>(page_size));
  auto resp = TRY(opts.cp_connection->Call(&pb::WorkflowService::Stub::List, req));
  WorkflowListResult out;
  for (const auto& w : resp.result()) out.workflows.push_back(*WorkflowItemOf(&w));
  const auto& p = resp.pagination();
  out.pagination = OffsetPagination{p.page(), p.page_size(), p.total_pages(), p.total_count()};
  return out;
}

base::Status WorkflowListTableOutput(const WorkflowListResult& result, bool full) {
  std::ostream& out = frame::Stdout();
  if (result.workflows.empty()) {
    out << "there are no workflows yet\n";
    return base::Ok();
  }
  auto t = frame::NewTableWriterWithWriter(out);
  if (full)
    t->AppendHeader({"Name", "Description", "Project", "Team", "Contract", "Runner",
                     "Last Run status", "Created At"});
  else
    t->AppendHeader({"Name", "Project", "Contract", "Runner", "Last Run status", "Created At"});
  for (const auto& w : result.workflows) {
    std::string runner, state;
    if (w.last_run) {
      runner = w.last_run->runner_type;
      state = w.last_run->state;
    }
    std::string created = base::FormatTableDate(w.created_at);
    if (full)
      t->AppendRow(
          {w.name, w.description, w.project, w.team, w.contract_name, runner, state, created});
    else
      t->AppendRow({w.name, w.project, w.contract_name, runner, state, created});
  }
  t->Render();
  return base::Ok();
}

void LogOffsetPagination(const base::Logger& log, int64_t page, int64_t limit, size_t received,
                         const OffsetPagination& p) {
  if (p.total_pages >= page) {
    int64_t first = (page - 1) * limit + 1;
    int64_t last = (page - 1) * limit + std::min<int64_t>(static_cast<int64_t>(received), limit);
    log.Info(fmt::format("Showing [{}-{}] out of {}", first, last, p.total_count));
  }
  if (static_cast<int64_t>(p.page) * p.page_size < p.total_count)
    log.Info(fmt::format("Next page available: {}", p.page + 1));
}

}  // namespace qb::admin
