// FrameworksService: the frameworks of the model (built-in ones seen by
// every organisation): listed a page at a time, described by id or by exact
// name with their requirements and sections, deleted by name (built-in ones
// refused).
#include "backend/v1/frameworks.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kFrameworks = "/backend.v1.FrameworksService/";

pb::FrameworkListItem FrameworkListItemOf(const pb::Framework& f) {
  pb::FrameworkListItem out;
  out.set_id(f.id());
  out.set_name(f.name());
  out.set_display_name(f.display_name());
  out.set_description(f.description());
  *out.mutable_created_at() = f.created_at();
  *out.mutable_updated_at() = f.updated_at();
  out.set_total_requirements(f.requirements_size());
  out.set_built_in(f.built_in());
  out.set_organization_id(f.organization_id());
  out.set_preview(f.preview());
  return out;
}

}  // namespace

void InstallFrameworks(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::FrameworksServiceListRequest, pb::FrameworksServiceListResponse>(
      server, model, kFrameworks + "List", fakecp::Access::kOrgRead,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto* out) {
        std::vector<pb::FrameworkListItem> all;
        for (const auto& f : m.frameworks)
          if (f.org_id.empty() || f.org_id == c.org_id) all.push_back(FrameworkListItemOf(f.item));
        for (auto& f : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_results() = std::move(f);
        return Status::OK;
      });
  detail::Serve<pb::FrameworksServiceDescribeRequest, pb::FrameworksServiceDescribeResponse>(
      server, model, kFrameworks + "Describe", fakecp::Access::kOrgRead,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto* out) {
        for (const auto& f : m.frameworks) {
          if (!f.org_id.empty() && f.org_id != c.org_id) continue;
          bool match = req.has_framework_id() ? f.item.id() == req.framework_id()
                                              : f.item.name() == req.framework_name();
          if (!match) continue;
          *out->mutable_framework() = m.FrameworkMessage(f);
          return Status::OK;
        }
        return fakecp::NotFound("framework");
      });
  detail::Serve<pb::FrameworksServiceDeleteRequest, pb::FrameworksServiceDeleteResponse>(
      server, model, kFrameworks + "Delete", fakecp::Access::kOrgWrite,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto*) {
        for (auto it = m.frameworks.begin(); it != m.frameworks.end(); ++it) {
          if (!it->org_id.empty() && it->org_id != c.org_id) continue;
          bool match = req.has_framework_id() ? it->item.id() == req.framework_id()
                                              : it->item.name() == req.framework_name();
          if (!match) continue;
          if (it->org_id.empty())
            return Status(StatusCode::PERMISSION_DENIED, "built-in frameworks cannot be deleted");
          m.frameworks.erase(it);
          return Status::OK;
        }
        return fakecp::NotFound("framework");
      });
}

}  // namespace qb::fakebackend
