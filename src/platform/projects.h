// Projects and project versions: the backend finds them by name itself, so
// the actions send names where it takes them and describe the project when
// they need its identifier.
//
//   platform::ProjectVersionDelete del(opts, "api", "v1.2.0");
//   TRY(del.Run(ctx));   // logs "project version deleted successfully"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/projects.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"
#include "platform/products.h"

namespace qb::platform {

struct OrgItem {
  std::string id, name;
};

struct ProductItem {
  std::string id, name;
};

struct ProjectVersionItem {
  std::string id, version;
  bool pre_release = false;
  std::string project_id;
  int64_t workflow_runs_count = 0;
  bool latest = false;
  std::optional<base::TimePoint> created_at, released_at, last_workflow_run_at;
};

struct ProjectItem {
  std::string id, name, description;
  std::optional<OrgItem> organization;  // null when absent
  std::optional<ProjectVersionItem> latest_version, latest_released_version;
  std::vector<ProductItem> products;
  std::string created_at, updated_at;  // table text
  int64_t workflow_runs_count = 0;
  std::string last_workflow_run_at;  // table text, empty: none
};

struct ProjectVersionDescribeResult {
  ProjectVersionItem version;
  std::vector<FrameworkItem> frameworks;
};

struct ProjectDescribeResult {
  std::optional<ProjectItem> project;
};
using ProjectCreateResult = ProjectDescribeResult;
using ProjectUpdateResult = ProjectDescribeResult;
struct ProjectDeleteResult {
  bool success = false;
};
struct ProjectListResult {
  std::vector<ProjectItem> projects;
  std::optional<PaginationInfo> pagination;
};
struct ProjectVersionListResult {
  std::vector<ProjectVersionItem> project_versions;
  std::optional<PaginationInfo> pagination;
};

base::Json ToJson(const ProjectVersionItem& v);
base::Json ToJson(const ProjectItem& v);
base::Json ToJson(const ProjectVersionDescribeResult& v);
base::Json ToJson(const ProjectDescribeResult& v);
base::Json ToJson(const ProjectDeleteResult& v);
base::Json ToJson(const ProjectListResult& v);
base::Json ToJson(const ProjectVersionListResult& v);

std::optional<ProjectVersionItem> ProjectVersionOf(const backend::v1::ProjectVersion* v);
std::optional<ProjectItem> ProjectOf(const backend::v1::Project* p);
std::optional<ProjectItem> ProjectOf(const backend::v1::ProjectListItem* p);
// An absent version gives an empty record.
ProjectVersionDescribeResult ProjectVersionDescribeOf(const backend::v1::ProjectVersion* v);

class ProjectCreate {
 public:
  ProjectCreate(const ActionOpts& cfg, std::string name, std::string description)
      : cfg_(cfg), name_(std::move(name)), description_(std::move(description)) {}
  base::Result<ProjectCreateResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_, description_;
};

class ProjectDelete {
 public:
  ProjectDelete(const ActionOpts& cfg, std::string name) : cfg_(cfg), name_(std::move(name)) {}
  base::Result<ProjectDeleteResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class ProjectDescribe {
 public:
  ProjectDescribe(const ActionOpts& cfg, std::string name) : cfg_(cfg), name_(std::move(name)) {}
  base::Result<ProjectDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class ProjectList {
 public:
  ProjectList(const ActionOpts& cfg, std::optional<std::string> name_filter,
              std::optional<std::string> description_filter)
      : cfg_(cfg),
        name_filter_(std::move(name_filter)),
        description_filter_(std::move(description_filter)) {}
  base::Result<ProjectListResult> Run(const base::Context& ctx, int32_t page,
                                      int32_t page_size) const;

 private:
  ActionOpts cfg_;
  std::optional<std::string> name_filter_, description_filter_;
};

class ProjectUpdate {
 public:
  ProjectUpdate(const ActionOpts& cfg, std::string name, std::optional<std::string> new_description)
      : cfg_(cfg), name_(std::move(name)), new_description_(std::move(new_description)) {}
  base::Result<ProjectUpdateResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
  std::optional<std::string> new_description_;
};

class ProjectVersionCreate {
 public:
  ProjectVersionCreate(const ActionOpts& cfg, std::string project_name, std::string version_name,
                       bool is_released, std::optional<bool> mark_as_latest)
      : cfg_(cfg),
        project_name_(std::move(project_name)),
        version_name_(std::move(version_name)),
        is_released_(is_released),
        mark_as_latest_(mark_as_latest) {}
  base::Result<ProjectVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string project_name_, version_name_;
  bool is_released_;
  std::optional<bool> mark_as_latest_;
};

// Finds the version by its names (so versions past the backend's first
// page are found too), unlists it and logs "project version deleted
// successfully" (project, version) at info.
class ProjectVersionDelete {
 public:
  ProjectVersionDelete(const ActionOpts& cfg, std::string project, std::string version)
      : cfg_(cfg), project_(std::move(project)), version_(std::move(version)) {}
  base::Status Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string project_, version_;
};

class ProjectVersionDescribe {
 public:
  ProjectVersionDescribe(const ActionOpts& cfg, std::string project_name, std::string version_name)
      : cfg_(cfg), project_name_(std::move(project_name)), version_name_(std::move(version_name)) {}
  base::Result<ProjectVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string project_name_, version_name_;
};

class ProjectVersionList {
 public:
  // `status`: 1 prerelease, 2 released.
  ProjectVersionList(const ActionOpts& cfg, std::string project,
                     std::optional<std::string> version_filter, std::optional<int> status)
      : cfg_(cfg),
        project_(std::move(project)),
        version_filter_(std::move(version_filter)),
        status_(status) {}
  base::Result<ProjectVersionListResult> Run(const base::Context& ctx, int32_t page,
                                             int32_t page_size) const;

 private:
  ActionOpts cfg_;
  std::string project_;
  std::optional<std::string> version_filter_;
  std::optional<int> status_;
};

class ProjectVersionUpdate {
 public:
  ProjectVersionUpdate(const ActionOpts& cfg, std::string project_name, std::string version_name,
                       std::optional<bool> is_released, std::optional<std::string> new_name,
                       std::optional<bool> mark_as_latest)
      : cfg_(cfg),
        project_name_(std::move(project_name)),
        version_name_(std::move(version_name)),
        is_released_(is_released),
        new_name_(std::move(new_name)),
        mark_as_latest_(mark_as_latest) {}
  base::Result<ProjectVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string project_name_, version_name_;
  std::optional<bool> is_released_;
  std::optional<std::string> new_name_;
  std::optional<bool> mark_as_latest_;
};

}  // namespace qb::platform
