// The project service of the fake control plane: the projects its
// workflows name, listed with offset paging and real totals.
#include <algorithm>
#include <map>

#include "controlplane/v1/project.pb.h"
#include "fakecp/admin_fake.h"

namespace qb::fakecp::detail {

namespace pb = controlplane::v1;

namespace {

struct FakeProject {
  std::string name;
  Clock::time_point created_at;
};

// One project per name its organisation's workflows use, first seen first.
std::vector<FakeProject> ProjectsOf(const Model& m, const std::string& org_id) {
  std::map<std::string, Clock::time_point> seen;
  for (const auto& w : m.workflows) {
    if (w.org_id != org_id || w.project.empty()) continue;
    auto [it, added] = seen.try_emplace(w.project, w.created_at);
    if (!added) it->second = std::min(it->second, w.created_at);
  }
  std::vector<FakeProject> out;
  for (const auto& [name, at] : seen) out.push_back({name, at});
  return out;
}

}  // namespace

void InstallProjectService(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string s = "/controlplane.v1.ProjectService/";
  Serve<pb::ProjectServiceListRequest, pb::ProjectServiceListResponse>(
      cp, model, s + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        // A viewer may read projects but neither make one nor add workflows.
        const bool can_write = c.role != pb::MEMBERSHIP_ROLE_ORG_VIEWER;
        std::vector<FakeProject> all = ProjectsOf(m, c.org_id);
        if (req.has_name())
          std::erase_if(all, [&](const FakeProject& p) { return p.name != req.name(); });
        for (const FakeProject& p : Page(all, req.pagination().page(), req.pagination().page_size(),
                                         resp->mutable_pagination())) {
          auto* item = resp->add_projects();
          item->set_id("project-" + p.name);
          item->set_name(p.name);
          *item->mutable_created_at() = TimestampOf(p.created_at);
          *item->mutable_updated_at() = TimestampOf(p.created_at);
          item->set_can_create_workflow(can_write);
        }
        resp->set_can_create_project(can_write);
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakecp::detail
