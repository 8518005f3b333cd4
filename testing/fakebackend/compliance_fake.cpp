// ComplianceService: a project version's compliance with frameworks, one
// summary per requirement. The fake does not evaluate policies: a
// requirement reads "compliant" when the project version holds any
// evidence, "missing-evidence" otherwise.
#include <set>

#include "backend/v1/compliance.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kCompliance = "/backend.v1.ComplianceService/";

void CollectRequirementIDs(const google::protobuf::RepeatedPtrField<pb::Requirement>& reqs,
                           const google::protobuf::RepeatedPtrField<pb::FrameworkSection>& sections,
                           std::vector<std::string>* out, std::set<std::string>* seen) {
  for (const auto& r : reqs)
    if (seen->insert(r.id()).second) out->push_back(r.id());
  for (const auto& s : sections)
    CollectRequirementIDs(s.requirements(), s.sub_sections(), out, seen);
}

}  // namespace

void InstallCompliance(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::GetFrameworkComplianceRequest, pb::GetFrameworkComplianceResponse>(
      server, model, kCompliance + "GetFrameworkCompliance", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncProjects(c.org_id);
        m.SyncCompliance(c.org_id);
        const FakeProject* project = nullptr;
        const pb::ProjectVersion* version = nullptr;
        for (const auto& p : m.projects) {
          if (p.org_id != c.org_id) continue;
          if (req.has_project_name() && p.item.name() != req.project_name()) continue;
          for (const auto& v : p.versions) {
            bool hit = req.has_project_version_id() ? v.id() == req.project_version_id()
                                                    : v.version() == req.project_version_name();
            if (hit) {
              project = &p;
              version = &v;
              break;
            }
          }
          if (version) break;
        }
        if (!version) return fakecp::NotFound("project version");

        std::vector<const FakeFramework*> frameworks;
        if (req.framework_ids().empty()) {
          for (const auto& f : m.frameworks)
            if (f.org_id.empty() || f.org_id == c.org_id) frameworks.push_back(&f);
        } else {
          for (const auto& id : req.framework_ids()) {
            const FakeFramework* f = m.Framework(c.org_id, id);
            if (!f) return fakecp::NotFound("framework");
            frameworks.push_back(f);
          }
        }

        bool has_evidence = false;
        for (const auto& e : m.evidence)
          has_evidence = has_evidence ||
                         (e.org_id == c.org_id && e.item.project_name() == project->item.name() &&
                          e.item.project_version_name() == version->version());

        for (const FakeFramework* f : frameworks) {
          pb::Framework msg = m.FrameworkMessage(*f);
          std::vector<std::string> ids;
          std::set<std::string> seen;
          CollectRequirementIDs(msg.requirements(), msg.sections(), &ids, &seen);
          for (const auto& id : ids) {
            const FakeRequirement* r = m.Requirement(c.org_id, id);
            if (!r) continue;
            auto* s = out->add_evaluations();
            s->set_requirement_id(r->item.id());
            s->set_project_version_id(version->id());
            s->set_framework_id(f->item.id());
            s->set_framework_name(f->item.name());
            s->set_framework_display_name(f->item.display_name());
            s->set_name(r->item.name());
            s->set_display_name(r->item.display_name());
            s->set_description(r->item.description());
            // The latest revision is the one evaluated.
            for (const auto& v : r->versions) {
              if (v.revision() >= s->requirement_revision()) {
                s->set_requirement_revision(v.revision());
                s->set_requirement_version_id(v.id());
                if (!v.description().empty()) s->set_description(v.description());
              }
            }
            s->set_status(has_evidence ? "compliant" : "missing-evidence");
            *s->mutable_created_at() = detail::Now();
          }
        }
        return Status::OK;
      });
}

}  // namespace qb::fakebackend
