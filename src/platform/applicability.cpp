/*
 * Turns the backend's applicability lists into a view per framework with its JSON, and builds the
 * complete request that writes one change back. For reading, FrameworkApplicabilityView joins a
 * framework, the attached projects and a snapshot, and lets ProjectApplicability map each stored
 * entry to a state. For writing, IsApplicabilityUnchanged tells whether a change is needed, and
 * MergeApplicability copies the rest of the snapshot around it, since an entry left out of the
 * request would be lost. In a project's entry, an exception without a requirement id covers the
 * whole framework. The functions keep no state and make no backend calls.
 */
#include "platform/applicability.h"

#include <algorithm>
#include <map>
#include <set>

namespace qb::platform {

namespace pb = backend::v1;
using Exceptions = std::vector<pb::FrameworkApplicabilityException>;

base::Json ToJson(const RequirementExceptionItem& v) {
  return {{"requirementId", v.requirement_id},
          {"requirementName", v.requirement_name},
          {"reason", v.reason}};
}

namespace {

// Writes into the caller's object, so a project's state sits beside its projectId and not in a
// nested object. Empty reason and requirements are left out as keys; state is written even so.
void PutApplicability(base::Json& j, const ApplicabilityItem& v) {
  j["state"] = v.state;
  if (!v.reason.empty()) j["reason"] = v.reason;
  if (!v.requirements.empty()) {
    j["requirements"] = base::Json::array();
    for (const auto& r : v.requirements) j["requirements"].push_back(ToJson(r));
  }
}

std::vector<RequirementExceptionItem> RequirementExceptions(const Exceptions& exceptions,
                                                            const pb::Framework& fw) {
  std::map<std::string, std::string> names;
  for (const auto& r : fw.requirements()) names.emplace(r.id(), r.name());
  std::vector<RequirementExceptionItem> out;
  for (const auto& e : exceptions) {
    // An exception with no requirement id names no single requirement, so it has no place in this
    // list.
    if (!e.has_requirement_id()) continue;
    auto it = names.find(e.requirement_id());
    // A requirement the framework does not list is shown under its id, so the exception stays
    // visible.
    out.push_back(
        {e.requirement_id(), it != names.end() ? it->second : e.requirement_id(), e.reason()});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.requirement_name < b.requirement_name;
  });
  return out;
}

// Joins the exceptions of every product entry for the framework: two entries with one and two
// exceptions give three. No entry gives an empty list, which reads as "everything applies".
Exceptions ProductExceptions(const ApplicabilitySnapshot& s, const std::string& framework_id) {
  Exceptions out;
  for (const auto& p : s.product)
    if (p.framework_id() == framework_id)
      out.insert(out.end(), p.exceptions().begin(), p.exceptions().end());
  return out;
}

// Returns a pointer into the snapshot, valid only while that snapshot lives and its project list
// is not altered. The first match wins; null means the project has no entry, which the callers
// treat as inherited.
const pb::ProjectApplicability* ProjectEntry(const ApplicabilitySnapshot& s,
                                             const std::string& project_id,
                                             const std::string& framework_id) {
  for (const auto& p : s.projects)
    if (p.project_id() == project_id && p.framework_id() == framework_id) return &p;
  return nullptr;
}

// Takes a vector or a protobuf repeated field and copies just the id and the reason. Presence is
// carried over too: setting an absent id to "" would make has_requirement_id() true and lose the
// whole-framework meaning.
template <class R>
Exceptions Writable(const R& exceptions) {
  Exceptions out;
  for (const auto& e : exceptions) {
    pb::FrameworkApplicabilityException w;
    if (e.has_requirement_id()) w.set_requirement_id(e.requirement_id());
    if (e.has_reason()) w.set_reason(e.reason());
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

base::Json ToJson(const ApplicabilityItem& v) {
  base::Json j = base::Json::object();
  PutApplicability(j, v);
  return j;
}

base::Json ToJson(const ProjectApplicabilityItem& v) {
  base::Json j = {{"projectId", v.project_id}, {"projectName", v.project_name}};
  PutApplicability(j, v.applicability);
  return j;
}

base::Json ToJson(const FrameworkApplicabilityItem& v) {
  base::Json projects = base::Json::array();
  for (const auto& p : v.projects) projects.push_back(ToJson(p));
  return {{"frameworkId", v.framework_id},
          {"frameworkName", v.framework_name},
          {"defaults", ToJson(v.defaults)},
          {"projects", std::move(projects)}};
}

base::Json ToJson(const ProductVersionApplicabilityResult& v) {
  base::Json list = base::Json::array();
  for (const auto& f : v.frameworks) list.push_back(ToJson(f));
  return {{"frameworks", std::move(list)}};
}

// The order of the tests matters. A custom entry without exceptions is "applicable", and one
// exception without an id makes the whole entry "not-applicable", even next to exceptions that
// name requirements. Only when all of them carry ids is it "partial".
ApplicabilityItem ProjectApplicability(const pb::ProjectApplicability* entry,
                                       const pb::Framework& fw) {
  if (!entry || !entry->custom()) return {.state = "inherited"};
  if (entry->exceptions().empty()) return {.state = "applicable"};
  for (const auto& e : entry->exceptions())
    if (!e.has_requirement_id()) return {.state = "not-applicable", .reason = e.reason()};
  return {.state = "partial",
          .requirements = RequirementExceptions(
              Exceptions(entry->exceptions().begin(), entry->exceptions().end()), fw)};
}

FrameworkApplicabilityItem FrameworkApplicabilityView(
    const pb::Framework& fw,
    const google::protobuf::RepeatedPtrField<pb::ProjectWithVersion>& projects,
    const ApplicabilitySnapshot& snapshot) {
  FrameworkApplicabilityItem out;
  out.framework_id = fw.id();
  out.framework_name = fw.name();
  out.defaults.state = "applicable";
  Exceptions gathered = ProductExceptions(snapshot, fw.id());
  if (!gathered.empty()) {
    out.defaults.state = "partial";
    out.defaults.requirements = RequirementExceptions(gathered, fw);
  }
  // Goes by the version's projects, not the snapshot's: an attached project without an entry
  // appears as inherited, and an entry for a detached project is not shown.
  for (const auto& pw : projects) {
    ProjectApplicabilityItem p{pw.project().id(), pw.project().name(), {}};
    p.applicability = ProjectApplicability(ProjectEntry(snapshot, p.project_id, fw.id()), fw);
    out.projects.push_back(std::move(p));
  }
  std::stable_sort(out.projects.begin(), out.projects.end(),
                   [](const auto& a, const auto& b) { return a.project_name < b.project_name; });
  return out;
}

bool SameExceptions(const Exceptions& a, const Exceptions& b) {
  auto keys = [](const Exceptions& list) {
    std::set<std::string> out;
    // The NUL keeps the parts apart: id "ab" with reason "c" and id "a" with reason "bc" would
    // otherwise give the same key. It is built with a count because appending the literal "\0"
    // adds nothing.
    for (const auto& e : list) out.insert(e.requirement_id() + std::string(1, '\0') + e.reason());
    return out;
  };
  return keys(a) == keys(b);
}

bool IsApplicabilityUnchanged(const ApplicabilitySnapshot& snapshot,
                              const ApplicabilityChange& change) {
  if (!change.project_id.empty()) {
    const pb::ProjectApplicability* entry =
        ProjectEntry(snapshot, change.project_id, change.framework_id);
    // No entry equals inheriting, so a reset changes nothing here, while custom with no exceptions
    // does: the project moves from inherited to applicable.
    if (!entry) return !change.custom;
    if (entry->custom() != change.custom) return false;
    // Exceptions count only on custom entries, so two inheriting states are equal whatever the
    // lists hold.
    if (!entry->custom()) return true;
    return SameExceptions(Exceptions(entry->exceptions().begin(), entry->exceptions().end()),
                          change.exceptions);
  }
  return SameExceptions(ProductExceptions(snapshot, change.framework_id), change.exceptions);
}

// Rebuilds both lists: other entries first, the change last. With product entries for A and B and
// a product-level change to A, the request holds B, then the new A, and the attached projects'
// entries as they were. The change's own ids are not checked against the version, so the caller
// must take them from it.
pb::ProductsServiceSetFrameworkApplicabilityExceptionsRequest MergeApplicability(
    const pb::ProductVersion& version, const ApplicabilitySnapshot& snapshot,
    const ApplicabilityChange& change) {
  std::set<std::string> frameworks, projects;
  for (const auto& f : version.frameworks()) frameworks.insert(f.id());
  for (const auto& pw : version.project_versions()) projects.insert(pw.project().id());
  bool product_level = change.project_id.empty();

  pb::ProductsServiceSetFrameworkApplicabilityExceptionsRequest req;
  req.set_version_id(version.id());
  for (const auto& p : snapshot.product) {
    if (!frameworks.count(p.framework_id())) continue;
    // Drops the old entry that the change replaces; keeping it would send the framework twice.
    if (product_level && p.framework_id() == change.framework_id) continue;
    auto* out = req.add_product_applicability();
    out->set_framework_id(p.framework_id());
    for (auto& e : Writable(p.exceptions())) *out->add_exceptions() = std::move(e);
  }
  // A change without exceptions adds no entry, which is how cleared product defaults are
  // expressed.
  if (product_level && !change.exceptions.empty()) {
    auto* out = req.add_product_applicability();
    out->set_framework_id(change.framework_id);
    for (auto& e : Writable(change.exceptions)) *out->add_exceptions() = std::move(e);
  }
  for (const auto& p : snapshot.projects) {
    if (!frameworks.count(p.framework_id()) || !projects.count(p.project_id())) continue;
    if (!product_level && p.project_id() == change.project_id &&
        p.framework_id() == change.framework_id)
      continue;
    auto* out = req.add_projects_applicability();
    out->set_project_id(p.project_id());
    out->set_framework_id(p.framework_id());
    out->set_custom(p.custom());
    if (p.custom())
      for (auto& e : Writable(p.exceptions())) *out->add_exceptions() = std::move(e);
  }
  // Unlike the product level, a project reset is sent as an entry with custom false.
  if (!product_level) {
    auto* out = req.add_projects_applicability();
    out->set_project_id(change.project_id);
    out->set_framework_id(change.framework_id);
    out->set_custom(change.custom);
    if (change.custom)
      for (auto& e : Writable(change.exceptions)) *out->add_exceptions() = std::move(e);
  }
  return req;
}

}  // namespace qb::platform
