#include "platform/projects.h"

#include "base/rpc_status.h"

namespace qb::platform {

namespace pb = backend::v1;
using detail::ListJson;
using detail::OrNull;

namespace {

void PutTime(base::Json& j, const char* key, const std::optional<base::TimePoint>& t) {
  if (t) j[key] = TimeText(*t);
}

template <class P>
ProjectItem ProjectFields(const P& p) {
  ProjectItem out;
  out.id = p.id();
  out.name = p.name();
  out.description = p.description();
  if (p.has_organization())
    out.organization = OrgItem{.id = p.organization().id(), .name = p.organization().name()};
  if (p.has_latest_version()) {
    out.latest_version = ProjectVersionOf(&p.latest_version());
    out.workflow_runs_count = p.latest_version().workflow_runs_count();
    if (p.latest_version().has_last_workflow_run_at())
      out.last_workflow_run_at = ToTimestamp(&p.latest_version().last_workflow_run_at());
  }
  if (p.has_latest_released_version())
    out.latest_released_version = ProjectVersionOf(&p.latest_released_version());
  for (const auto& prod : p.products())
    out.products.push_back(ProductItem{.id = prod.id(), .name = prod.name()});
  out.created_at = ToTimestamp(p.has_created_at() ? &p.created_at() : nullptr);
  out.updated_at = ToTimestamp(p.has_updated_at() ? &p.updated_at() : nullptr);
  return out;
}

}  // namespace

std::optional<ProjectVersionItem> ProjectVersionOf(const pb::ProjectVersion* v) {
  if (!v) return std::nullopt;
  ProjectVersionItem out;
  out.id = v->id();
  out.version = v->version();
  out.pre_release = v->pre_release();
  out.project_id = v->project_id();
  out.workflow_runs_count = v->workflow_runs_count();
  out.latest = v->latest();
  out.created_at = TimeValue(v->has_created_at() ? &v->created_at() : nullptr);
  out.released_at = TimeValue(v->has_released_at() ? &v->released_at() : nullptr);
  out.last_workflow_run_at =
      TimeValue(v->has_last_workflow_run_at() ? &v->last_workflow_run_at() : nullptr);
  return out;
}

std::optional<ProjectItem> ProjectOf(const pb::Project* p) {
  if (!p) return std::nullopt;
  return ProjectFields(*p);
}

std::optional<ProjectItem> ProjectOf(const pb::ProjectListItem* p) {
  if (!p) return std::nullopt;
  return ProjectFields(*p);
}

ProjectVersionDescribeResult ProjectVersionDescribeOf(const pb::ProjectVersion* v) {
  ProjectVersionDescribeResult out;
  if (!v) return out;
  out.version = *ProjectVersionOf(v);
  for (const auto& f : v->frameworks()) out.frameworks.push_back(FrameworkItemOf(f));
  return out;
}

base::Json ToJson(const ProjectVersionItem& v) {
  base::Json j = {{"id", v.id},
                  {"version", v.version},
                  {"preRelease", v.pre_release},
                  {"projectId", v.project_id},
                  {"workflowRunsCount", v.workflow_runs_count},
                  {"latest", v.latest}};
  PutTime(j, "createdAt", v.created_at);
  PutTime(j, "releasedAt", v.released_at);
  PutTime(j, "lastWorkflowRunAt", v.last_workflow_run_at);
  return j;
}

base::Json ToJson(const ProjectItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}, {"description", v.description}};
  j["organization"] = v.organization
                          ? base::Json{{"id", v.organization->id}, {"name", v.organization->name}}
                          : base::Json(nullptr);
  if (v.latest_version) j["latestVersion"] = ToJson(*v.latest_version);
  if (v.latest_released_version) j["latestReleasedVersion"] = ToJson(*v.latest_released_version);
  if (!v.products.empty()) {
    j["products"] = base::Json::array();
    for (const auto& p : v.products) j["products"].push_back({{"id", p.id}, {"name", p.name}});
  }
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
  j["workflowRunsCount"] = v.workflow_runs_count;
  if (!v.last_workflow_run_at.empty()) j["lastWorkflowRunAt"] = v.last_workflow_run_at;
  return j;
}

base::Json ToJson(const ProjectVersionDescribeResult& v) {
  base::Json j = ToJson(v.version);
  if (!v.frameworks.empty()) j["frameworks"] = ListJson(v.frameworks);
  return j;
}

base::Json ToJson(const ProjectDescribeResult& v) {
  return {{"project", v.project ? ToJson(*v.project) : base::Json(nullptr)}};
}

base::Json ToJson(const ProjectDeleteResult& v) { return {{"success", v.success}}; }

base::Json ToJson(const ProjectListResult& v) {
  base::Json j = {{"projects", ListJson(v.projects)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

base::Json ToJson(const ProjectVersionListResult& v) {
  base::Json j = {{"projectVersions", ListJson(v.project_versions)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

namespace {

base::Result<pb::Project> DescribeProject(const base::Context& ctx,
                                          const platformapi::ProjectsServiceClient& projects,
                                          const std::string& name, const char* op) {
  pb::ProjectsServiceDescribeRequest req;
  req.set_project_name(name);
  auto resp = projects.Describe(ctx, req);
  if (!resp) return base::Fail(base::Wrap(op, NamedNotFound(resp.error(), "project", name)));
  return resp->project();
}

}  // namespace

base::Result<ProjectCreateResult> ProjectCreate::Run(const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::ProjectsServiceCreateRequest req;
  req.set_name(name_);
  req.set_description(description_);
  auto resp = TRY_WRAP("create project", projects->Create(ctx, req));
  return ProjectCreateResult{ProjectOf(resp.has_project() ? &resp.project() : nullptr)};
}

base::Result<ProjectDeleteResult> ProjectDelete::Run(const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::Project p = TRY(DescribeProject(ctx, *projects, name_, "describe project"));
  pb::ProjectsServiceDeleteRequest req;
  req.set_id(p.id());
  TRY_WRAP("delete project", projects->Delete(ctx, req));
  return ProjectDeleteResult{true};
}

base::Result<ProjectDescribeResult> ProjectDescribe::Run(const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::ProjectsServiceDescribeRequest req;
  req.set_project_name(name_);
  auto resp = projects->Describe(ctx, req);
  if (!resp)
    return base::Fail(
        base::Wrap("describe project", NamedNotFound(resp.error(), "project", name_)));
  return ProjectDescribeResult{ProjectOf(resp->has_project() ? &resp->project() : nullptr)};
}

base::Result<ProjectListResult> ProjectList::Run(const base::Context& ctx, int32_t page,
                                                 int32_t page_size) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::ProjectsServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  if (name_filter_) req.set_project_name(*name_filter_);
  if (description_filter_) req.set_description(*description_filter_);
  auto resp = TRY_WRAP("list projects", projects->List(ctx, req));
  ProjectListResult out;
  for (const auto& p : resp.results()) out.projects.push_back(*ProjectOf(&p));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<ProjectUpdateResult> ProjectUpdate::Run(const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::ProjectsServiceDescribeRequest describe;
  describe.set_project_name(name_);
  auto current = TRY_WRAP("describe project", projects->Describe(ctx, describe));
  pb::ProjectsServiceUpdateRequest req;
  req.set_id(current.project().id());
  if (new_description_) req.set_description(*new_description_);
  TRY_WRAP("update project", projects->Update(ctx, req));
  auto after = TRY_WRAP("describe updated project", projects->Describe(ctx, describe));
  return ProjectUpdateResult{ProjectOf(after.has_project() ? &after.project() : nullptr)};
}

base::Result<ProjectVersionDescribeResult> ProjectVersionCreate::Run(
    const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::ProjectsServiceCreateProjectVersionRequest req;
  req.set_project_name(project_name_);
  req.set_name(version_name_);
  req.set_is_released(is_released_);
  if (mark_as_latest_) req.set_mark_as_latest(*mark_as_latest_);
  auto resp = TRY_WRAP("create project version", projects->CreateProjectVersion(ctx, req));
  return ProjectVersionDescribeOf(resp.has_project_version() ? &resp.project_version() : nullptr);
}

base::Status ProjectVersionDelete::Run(const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  // The project first, so a missing project reads as such.
  TRY(DescribeProject(ctx, *projects, project_, "describe project"));
  // By names rather than one unpaged list: a list holds only the backend's
  // first page, and older versions would read as missing.
  pb::ProjectsServiceDescribeProjectVersionRequest find;
  find.set_project_name(project_);
  find.set_project_version_name(version_);
  auto found = projects->DescribeProjectVersion(ctx, find);
  if (!found) {
    if (const auto* rpc = found.error().As<base::RpcStatus>(); rpc && rpc->code == 5)
      return base::Failf("version {} not found in project {}", version_, project_);
    return base::Fail(base::Wrap("describe project version", found.error()));
  }
  if (found->project_version().version() != version_)
    return base::Failf("version {} not found in project {}", version_, project_);
  pb::ProjectsServiceUnlistProjectVersionRequest req;
  req.set_project_version_id(found->project_version().id());
  TRY_WRAP("delete project version", projects->UnlistProjectVersion(ctx, req));
  cfg_.Logger().Info("project version deleted successfully",
                     {{"project", project_}, {"version", version_}});
  return base::Ok();
}

base::Result<ProjectVersionDescribeResult> ProjectVersionDescribe::Run(
    const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::ProjectsServiceDescribeProjectVersionRequest req;
  req.set_project_name(project_name_);
  req.set_project_version_name(version_name_);
  auto resp = TRY_WRAP("describe project version", projects->DescribeProjectVersion(ctx, req));
  return ProjectVersionDescribeOf(resp.has_project_version() ? &resp.project_version() : nullptr);
}

base::Result<ProjectVersionListResult> ProjectVersionList::Run(const base::Context& ctx,
                                                               int32_t page,
                                                               int32_t page_size) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::Project p = TRY(DescribeProject(ctx, *projects, project_, "describe project"));
  pb::ProjectsServiceListProjectVersionRequest req;
  req.set_project_id(p.id());
  *req.mutable_pagination() = PageRequest(page, page_size);
  if (version_filter_) req.set_version_name(*version_filter_);
  if (status_) req.set_status(static_cast<pb::VersionStatus>(*status_));
  auto resp = TRY_WRAP("list project versions", projects->ListProjectVersion(ctx, req));
  ProjectVersionListResult out;
  for (const auto& v : resp.project_versions())
    out.project_versions.push_back(*ProjectVersionOf(&v));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<ProjectVersionDescribeResult> ProjectVersionUpdate::Run(
    const base::Context& ctx) const {
  auto projects = TRY_WRAP("create client", cfg_.GetProjectsClient());
  pb::ProjectsServiceDescribeProjectVersionRequest describe;
  describe.set_project_name(project_name_);
  describe.set_project_version_name(version_name_);
  auto current =
      TRY_WRAP("describe project version", projects->DescribeProjectVersion(ctx, describe));
  std::string id = current.project_version().id();
  pb::ProjectsServiceUpdateProjectVersionRequest req;
  req.set_project_version_id(id);
  if (is_released_) req.set_is_released(*is_released_);
  if (new_name_) req.set_new_name(*new_name_);
  if (mark_as_latest_) req.set_mark_as_latest(*mark_as_latest_);
  TRY_WRAP("update project version", projects->UpdateProjectVersion(ctx, req));
  pb::ProjectsServiceDescribeProjectVersionRequest again;
  again.set_project_version_id(id);
  auto after =
      TRY_WRAP("describe updated project version", projects->DescribeProjectVersion(ctx, again));
  return ProjectVersionDescribeOf(after.has_project_version() ? &after.project_version() : nullptr);
}

}  // namespace qb::platform
