// RequirementsService: the requirements of the model (built-in and
// applied) with their revisions, listed (all, or those of one framework) a
// page at a time, described by name or id, one revision described by its
// id, deleted by name (built-in ones refused; the organisation's frameworks
// and their sections let go of it).
#include <type_traits>

#include "backend/v1/frameworks.pb.h"
#include "backend/v1/requirements.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kRequirements = "/backend.v1.RequirementsService/";

bool RequirementVisible(const FakeRequirement& r, const fakecp::Caller& c) {
  return r.org_id.empty() || r.org_id == c.org_id;
}

// The newest revision first, as the backend lists them.
pb::RequirementListItem RequirementListItemOf(const Model& m, const FakeRequirement& r) {
  pb::Requirement full = m.RequirementMessage(r);
  pb::RequirementListItem out;
  out.set_id(full.id());
  out.set_name(full.name());
  for (auto it = r.versions.rbegin(); it != r.versions.rend(); ++it) {
    auto* v = out.add_versions();
    v->set_id(it->id());
    v->set_requirement_id(full.id());
    v->set_revision(it->revision());
    v->set_description(it->description());
    *v->mutable_categories() = it->categories();
    *v->mutable_created_at() = it->created_at();
    *v->mutable_updated_at() = it->updated_at();
    v->set_display_name(it->display_name());
    v->set_preview(full.preview());
    v->set_latest(it->latest());
    v->set_scope(it->scope());
  }
  for (const auto& f : full.frameworks()) {
    auto* ref = out.add_frameworks();
    ref->set_id(f.id());
    ref->set_name(f.name());
    ref->set_built_in(f.built_in());
  }
  *out.mutable_created_at() = full.created_at();
  *out.mutable_updated_at() = full.updated_at();
  out.set_built_in(full.built_in());
  out.set_organization_id(full.organization_id());
  out.set_preview(full.preview());
  out.set_scope(full.scope());
  out.set_status(full.status());
  return out;
}

// Takes the requirement out of the framework and out of every section.
template <class Holder>
void DropRequirement(Holder* h, const std::string& id) {
  auto* reqs = h->mutable_requirements();
  for (int i = reqs->size() - 1; i >= 0; i--)
    if (reqs->Get(i).id() == id) reqs->DeleteSubrange(i, 1);
  auto* sections = [h] {
    if constexpr (std::is_same_v<Holder, pb::Framework>) {
      return h->mutable_sections();
    } else {
      return h->mutable_sub_sections();
    }
  }();
  for (auto& s : *sections) DropRequirement(&s, id);
}

}  // namespace

void InstallRequirements(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::RequirementsServiceListRequest, pb::RequirementsServiceListResponse>(
      server, model, kRequirements + "List", fakecp::Access::kOrgRead,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto* out) {
        const FakeFramework* fw = nullptr;
        if (!req.framework_name().empty() || !req.framework_id().empty()) {
          for (const auto& f : m.frameworks) {
            if (!f.org_id.empty() && f.org_id != c.org_id) continue;
            if (req.framework_name().empty() ? f.item.id() == req.framework_id()
                                             : f.item.name() == req.framework_name())
              fw = &f;
          }
          if (!fw) return fakecp::NotFound("framework");
        }
        std::vector<pb::RequirementListItem> all;
        for (const auto& r : m.requirements) {
          if (!RequirementVisible(r, c)) continue;
          if (fw) {
            bool held = false;
            for (const auto& x : fw->item.requirements()) held = held || x.id() == r.item.id();
            if (!held) continue;
          }
          if (!req.requirement_name().empty() &&
              !detail::ContainsFold(r.item.name(), req.requirement_name()))
            continue;
          if (req.has_status() && r.item.status() != req.status()) continue;
          all.push_back(RequirementListItemOf(m, r));
        }
        for (auto& r : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_results() = std::move(r);
        return Status::OK;
      });
  detail::Serve<pb::RequirementsServiceDescribeRequirementRequest,
                pb::RequirementsServiceDescribeRequirementResponse>(
      server, model, kRequirements + "DescribeRequirement", fakecp::Access::kOrgRead,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto* out) {
        FakeRequirement* r = req.has_requirement_id()
                                 ? m.Requirement(c.org_id, req.requirement_id())
                                 : m.RequirementByName(c.org_id, req.requirement_name());
        if (!r) return fakecp::NotFound("requirement");
        *out->mutable_requirement() = m.RequirementMessage(*r);
        return Status::OK;
      });
  detail::Serve<pb::RequirementsServiceDescribeRequirementVersionRequest,
                pb::RequirementsServiceDescribeRequirementVersionResponse>(
      server, model, kRequirements + "DescribeRequirementVersion", fakecp::Access::kOrgRead,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto* out) {
        for (const auto& r : m.requirements) {
          if (!RequirementVisible(r, c)) continue;
          for (const auto& v : r.versions) {
            if (v.id() != req.requirement_version_id()) continue;
            *out->mutable_requirement_version() = v;
            return Status::OK;
          }
        }
        return fakecp::NotFound("requirement version");
      });
  detail::Serve<pb::RequirementsServiceDeleteRequest, pb::RequirementsServiceDeleteResponse>(
      server, model, kRequirements + "Delete", fakecp::Access::kOrgWrite,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto*) {
        FakeRequirement* r = req.has_requirement_id()
                                 ? m.Requirement(c.org_id, req.requirement_id())
                                 : m.RequirementByName(c.org_id, req.requirement_name());
        if (!r) return fakecp::NotFound("requirement");
        if (r->org_id.empty())
          return Status(StatusCode::PERMISSION_DENIED, "built-in requirements cannot be deleted");
        std::string id = r->item.id();
        std::erase_if(m.requirements, [&](const FakeRequirement& x) { return x.item.id() == id; });
        for (auto& f : m.frameworks) {
          if (f.org_id == c.org_id) DropRequirement(&f.item, id);
        }
        return Status::OK;
      });
}

}  // namespace qb::fakebackend
