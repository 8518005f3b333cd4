#include "fakebackend/model.h"

#include <algorithm>

#include "base/gotext.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

FakeProduct* Model::Product(const std::string& org_id, const std::string& id) {
  for (auto& p : products)
    if (p.org_id == org_id && p.item.id() == id) return &p;
  return nullptr;
}

FakeFramework* Model::Framework(const std::string& org_id, const std::string& id) {
  for (auto& f : frameworks)
    if ((f.org_id.empty() || f.org_id == org_id) && f.item.id() == id) return &f;
  return nullptr;
}

FakeRequirement* Model::Requirement(const std::string& org_id, const std::string& id) {
  for (auto& r : requirements)
    if ((r.org_id.empty() || r.org_id == org_id) && r.item.id() == id) return &r;
  return nullptr;
}

FakeRequirement* Model::RequirementByName(const std::string& org_id, const std::string& name) {
  for (auto& r : requirements)
    if ((r.org_id.empty() || r.org_id == org_id) && r.item.name() == name) return &r;
  return nullptr;
}

namespace {

bool HoldsRequirement(const pb::Framework& f, const std::string& id) {
  for (const auto& r : f.requirements())
    if (r.id() == id) return true;
  return false;
}

}  // namespace

pb::Requirement Model::RequirementMessage(const FakeRequirement& r) const {
  pb::Requirement out = r.item;
  out.clear_version_references();
  for (const auto& v : r.versions) {
    auto* ref = out.add_version_references();
    ref->set_id(v.id());
    ref->set_revision(v.revision());
    ref->set_scope(v.scope());
    ref->set_automated_policies_count(v.policies_size());
    ref->set_manual_evidence_count(v.manual_evidence_definitions_size());
  }
  out.clear_frameworks();
  for (const auto& f : frameworks) {
    if (!f.org_id.empty() && !r.org_id.empty() && f.org_id != r.org_id) continue;
    if (!HoldsRequirement(f.item, r.item.id())) continue;
    auto* ref = out.add_frameworks();
    ref->set_id(f.item.id());
    ref->set_name(f.item.name());
    ref->set_built_in(f.item.built_in());
  }
  return out;
}

namespace {

template <class Holder>
void RefreshRequirements(Holder* h, const Model& m) {
  for (auto& req : *h->mutable_requirements()) {
    for (const auto& r : m.requirements) {
      if (r.item.id() != req.id()) continue;
      req = m.RequirementMessage(r);
      req.clear_frameworks();
    }
  }
}

void RefreshSections(google::protobuf::RepeatedPtrField<pb::FrameworkSection>* sections,
                     const Model& m) {
  for (auto& s : *sections) {
    RefreshRequirements(&s, m);
    RefreshSections(s.mutable_sub_sections(), m);
  }
}

}  // namespace

pb::Framework Model::FrameworkMessage(const FakeFramework& f) const {
  pb::Framework out = f.item;
  RefreshRequirements(&out, *this);
  RefreshSections(out.mutable_sections(), *this);
  return out;
}

FakeProject* Model::ProjectByName(const std::string& org_id, const std::string& name) {
  for (auto& p : projects)
    if (p.org_id == org_id && p.item.name() == name) return &p;
  return nullptr;
}

FakeProject* Model::ProjectByID(const std::string& org_id, const std::string& id) {
  for (auto& p : projects)
    if (p.org_id == org_id && p.item.id() == id) return &p;
  return nullptr;
}

FakeProject& Model::NewProject(const std::string& org_id, const std::string& name,
                               const std::string& description) {
  FakeProject p;
  p.org_id = org_id;
  p.item.set_id(fakecp::NewUUID());
  p.item.set_name(name);
  p.item.set_description(description);
  auto* org = p.item.mutable_organization();
  org->set_id(org_id);
  if (fakecp::FakeOrg* o = cp().OrgByID(org_id)) org->set_name(o->item.name());
  auto now = fakecp::TimestampOf(fakecp::Clock::now());
  *p.item.mutable_created_at() = now;
  *p.item.mutable_updated_at() = now;
  projects.push_back(std::move(p));
  return projects.back();
}

void Model::SyncProjects(const std::string& org_id) {
  for (const auto& w : cp().workflows) {
    if (w.org_id != org_id || w.project.empty()) continue;
    if (!ProjectByName(org_id, w.project)) NewProject(org_id, w.project, "");
  }
  for (const auto& r : cp().runs) {
    if (r.org_id != org_id || r.project_name.empty()) continue;
    FakeProject* p = ProjectByName(org_id, r.project_name);
    if (!p) p = &NewProject(org_id, r.project_name, "");
    // A run without a version counts against the project's empty version,
    // as the control plane records it.
    auto it =
        std::find_if(p->versions.begin(), p->versions.end(),
                     [&](const pb::ProjectVersion& v) { return v.version() == r.project_version; });
    if (it != p->versions.end()) continue;
    pb::ProjectVersion v;
    v.set_id(fakecp::NewUUID());
    v.set_version(r.project_version);
    v.set_project_id(p->item.id());
    v.set_pre_release(true);
    v.set_status(pb::VERSION_STATUS_PRERELEASE);
    *v.mutable_created_at() = fakecp::TimestampOf(r.created_at);
    for (auto& other : p->versions) other.set_latest(false);
    v.set_latest(true);
    p->versions.push_back(std::move(v));
  }
}

pb::ProjectVersion Model::VersionMessage(const FakeProject& p, const pb::ProjectVersion& v) const {
  pb::ProjectVersion out = v;
  int64_t runs = 0;
  std::optional<fakecp::Clock::time_point> last;
  for (const auto& r : cp().runs) {
    if (r.org_id != p.org_id || r.project_name != p.item.name() || r.project_version != v.version())
      continue;
    runs++;
    if (!last || r.created_at > *last) last = r.created_at;
  }
  out.set_workflow_runs_count(runs);
  if (last) *out.mutable_last_workflow_run_at() = fakecp::TimestampOf(*last);
  return out;
}

pb::Project Model::ProjectMessage(const FakeProject& p) const {
  pb::Project out = p.item;
  for (const auto& v : p.versions) {
    if (std::find(p.unlisted.begin(), p.unlisted.end(), v.id()) != p.unlisted.end()) continue;
    if (v.latest()) *out.mutable_latest_version() = VersionMessage(p, v);
    if (!v.pre_release()) *out.mutable_latest_released_version() = VersionMessage(p, v);
  }
  for (const auto& prod : products) {
    if (prod.org_id != p.org_id) continue;
    bool attached = false;
    for (const auto& pv : prod.versions)
      for (const auto& pw : pv.item.project_versions())
        if (pw.project().id() == p.item.id()) attached = true;
    if (!attached) continue;
    auto* item = out.add_products();
    item->set_id(prod.item.id());
    item->set_name(prod.item.name());
    item->set_description(prod.item.description());
    *item->mutable_created_at() = prod.item.created_at();
  }
  return out;
}

namespace detail {

bool ContainsFold(const std::string& haystack, const std::string& needle) {
  return base::AsciiLower(haystack).find(base::AsciiLower(needle)) != std::string::npos;
}

}  // namespace detail

}  // namespace qb::fakebackend
