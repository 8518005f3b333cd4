// AssessmentService: verdicts on findings for a project or one of its
// versions, created (naming who made them), listed with filters, and
// looked up as the effective assessment of (vulnerability, package) pairs:
// among those whose package globs match, a version's assessment wins over
// the project's, then the newest.
#include <fnmatch.h>

#include <algorithm>

#include "backend/v1/assessment.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kAssessments = "/backend.v1.AssessmentService/";

bool CoversPackage(const pb::AssessmentItem& a, const std::string& purl) {
  if (a.products().empty()) return true;
  for (const auto& p : a.products())
    if (fnmatch(p.purl_glob().c_str(), purl.c_str(), 0) == 0) return true;
  return false;
}

// Whether an assessment speaks for a finding of this project and version.
bool AppliesTo(const pb::AssessmentItem& a, const std::string& project_id,
               const std::string& version_id) {
  if (a.project_id() != project_id) return false;
  return a.scope() == pb::ASSESSMENT_SCOPE_PROJECT || a.project_version_id() == version_id;
}

// The assessments of one pair, best first.
std::vector<const pb::AssessmentItem*> Effective(const Model& m, const std::string& org_id,
                                                 const std::string& project_id,
                                                 const std::string& version_id,
                                                 const std::string& external_id,
                                                 const std::string& purl) {
  std::vector<const pb::AssessmentItem*> out;
  for (const auto& a : m.assessments)
    if (a.org_id == org_id && a.item.external_id() == external_id &&
        AppliesTo(a.item, project_id, version_id) && CoversPackage(a.item, purl))
      out.push_back(&a.item);
  std::stable_sort(out.begin(), out.end(), [](const auto* x, const auto* y) {
    bool xv = x->scope() == pb::ASSESSMENT_SCOPE_PROJECT_VERSION;
    bool yv = y->scope() == pb::ASSESSMENT_SCOPE_PROJECT_VERSION;
    if (xv != yv) return xv;
    return x->created_at().seconds() != y->created_at().seconds()
               ? x->created_at().seconds() > y->created_at().seconds()
               : x->created_at().nanos() > y->created_at().nanos();
  });
  return out;
}

struct ProjectRef {
  std::string project_id, version_id;
};

Status ProjectOf(Model& m, const Caller& c, const std::string& project, const std::string* version,
                 ProjectRef* out) {
  m.SyncProjects(c.org_id);
  FakeProject* p = m.ProjectByName(c.org_id, project);
  if (!p) return fakecp::NotFound("project " + project);
  out->project_id = p->item.id();
  if (version) {
    for (const auto& v : p->versions)
      if (v.version() == *version) out->version_id = v.id();
    if (out->version_id.empty()) return fakecp::NotFound("project version " + *version);
  }
  return Status::OK;
}

// The findings the assessments speak for carry their ids and the
// effective verdict.
void Reassess(Model& m, const std::string& org_id) {
  for (auto& f : m.findings) {
    if (f.org_id != org_id) continue;
    FakeProject* p = m.ProjectByName(org_id, f.item.project_name());
    if (!p) continue;
    std::string version_id;
    for (const auto& v : p->versions)
      if (v.version() == f.item.project_version_name()) version_id = v.id();
    auto list =
        Effective(m, org_id, p->item.id(), version_id, f.item.external_id(), f.item.package_purl());
    f.item.clear_assessment_ids();
    for (const auto* a : list) f.item.add_assessment_ids(a->id());
    if (list.empty()) {
      f.item.clear_effective_assessment_status();
      f.item.clear_effective_assessment_id();
      continue;
    }
    f.item.set_effective_assessment_status(list[0]->status());
    f.item.set_effective_assessment_id(list[0]->id());
    bool conflicting = false;
    for (const auto* a : list) conflicting = conflicting || a->status() != list[0]->status();
    f.item.set_has_conflicting_assessments(conflicting);
  }
}

}  // namespace

void InstallAssessments(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::AssessmentServiceCreateRequest, pb::AssessmentServiceCreateResponse>(
      server, model, kAssessments + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (req.status() == pb::ASSESSMENT_STATUS_NOT_AFFECTED &&
            req.justification_code() == pb::ASSESSMENT_JUSTIFICATION_CODE_UNSPECIFIED)
          return Status(StatusCode::INVALID_ARGUMENT,
                        "justification_code is required when status is not affected");
        ProjectRef ref;
        const std::string* version =
            req.has_project_version_name() ? &req.project_version_name() : nullptr;
        if (auto st = ProjectOf(m, c, req.project_name(), version, &ref); !st.ok()) return st;
        m.SyncCompliance(c.org_id);
        FakeAssessment a;
        a.org_id = c.org_id;
        a.item.set_id(fakecp::NewUUID());
        a.item.set_organization_id(c.org_id);
        a.item.set_project_id(ref.project_id);
        if (version) a.item.set_project_version_id(ref.version_id);
        a.item.set_scope(version ? pb::ASSESSMENT_SCOPE_PROJECT_VERSION
                                 : pb::ASSESSMENT_SCOPE_PROJECT);
        a.item.set_external_id(req.external_id());
        *a.item.mutable_products() = req.products();
        a.item.set_status(req.status());
        a.item.set_justification_code(req.justification_code());
        a.item.set_note(req.note());
        auto* by = a.item.mutable_created_by();
        if (c.user) {
          by->set_type(pb::ASSESSMENT_CREATOR_TYPE_USER);
          by->mutable_user()->set_id(c.user_id);
          if (fakecp::FakeUser* u = m.cp().UserByID(c.user_id))
            by->mutable_user()->set_email(u->email);
        } else {
          by->set_type(pb::ASSESSMENT_CREATOR_TYPE_API_TOKEN);
          by->mutable_api_token()->set_id(c.token_id);
        }
        for (const auto& f : m.findings)
          if (f.org_id == c.org_id && f.item.external_id() == req.external_id() &&
              f.item.project_name() == req.project_name()) {
            a.item.set_severity(f.item.severity());
            break;
          }
        *a.item.mutable_created_at() = detail::Now();
        *a.item.mutable_updated_at() = detail::Now();
        m.assessments.push_back(a);
        Reassess(m, c.org_id);
        *out->mutable_result() = a.item;
        return Status::OK;
      });
  detail::Serve<pb::AssessmentServiceListRequest, pb::AssessmentServiceListResponse>(
      server, model, kAssessments + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        ProjectRef ref;
        if (req.has_project_name()) {
          const std::string* version =
              req.has_project_version_name() ? &req.project_version_name() : nullptr;
          if (auto st = ProjectOf(m, c, req.project_name(), version, &ref); !st.ok()) return st;
        }
        const FakeFinding* finding = nullptr;
        if (req.has_finding_id()) {
          for (const auto& f : m.findings)
            if (f.org_id == c.org_id && f.item.id() == req.finding_id()) finding = &f;
          if (!finding) return fakecp::NotFound("finding");
        }
        std::vector<pb::AssessmentItem> all;
        for (const auto& a : m.assessments) {
          if (a.org_id != c.org_id) continue;
          if (req.has_project_name() && a.item.project_id() != ref.project_id) continue;
          if (!ref.version_id.empty() && !AppliesTo(a.item, ref.project_id, ref.version_id))
            continue;
          if (req.has_external_id() && a.item.external_id() != req.external_id()) continue;
          if (finding && std::find(finding->item.assessment_ids().begin(),
                                   finding->item.assessment_ids().end(),
                                   a.item.id()) == finding->item.assessment_ids().end())
            continue;
          if (!req.statuses().empty() && std::find(req.statuses().begin(), req.statuses().end(),
                                                   a.item.status()) == req.statuses().end())
            continue;
          if (req.has_scope() && a.item.scope() != req.scope()) continue;
          all.push_back(a.item);
        }
        for (auto& a : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_results() = std::move(a);
        return Status::OK;
      });
  detail::Serve<pb::AssessmentServiceListEffectiveRequest,
                pb::AssessmentServiceListEffectiveResponse>(
      server, model, kAssessments + "ListEffective", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        ProjectRef ref;
        const std::string* version =
            req.has_project_version_name() ? &req.project_version_name() : nullptr;
        if (auto st = ProjectOf(m, c, req.project_name(), version, &ref); !st.ok()) return st;
        for (const auto& lookup : req.lookups()) {
          auto* entry = out->add_results();
          *entry->mutable_lookup() = lookup;
          auto list = Effective(m, c.org_id, ref.project_id, ref.version_id, lookup.external_id(),
                                lookup.identity());
          for (const auto* a : list) *entry->add_assessments() = *a;
          if (!list.empty()) entry->set_effective_status(list[0]->status());
        }
        return Status::OK;
      });
}

}  // namespace qb::fakebackend
