/*
 * Turns backend framework and requirement messages into plain records, renders those records as
 * JSON, and runs the list, describe and delete calls that yield them. Data moves one way: a Run
 * method builds a request, sends it through a client taken from its cfg_, and hands the reply to
 * an ...Of converter; the ToJson overloads work later on the finished record alone. Small
 * templates in the unnamed namespace hold the steps that several message or record types share.
 * The Run methods keep no state between calls, and an error ends them at the step where it arises.
 */
#include "platform/frameworks.h"

#include <algorithm>

#include "base/utf8.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

// Built-in resources never show their stored document.
std::string StoredDocument(bool has, const pb::RawSchema& raw, bool builtin) {
  // A missing document and a hidden one both come back as empty text, so a reader of the record
  // cannot tell the two apart.
  if (!has || builtin) return "";
  return raw.body();
}

// Values go in by position and all four members are strings, so a changed member order in the
// struct would still compile and mix the texts up.
FrameworkRequirement FrameworkRequirementOf(const pb::Requirement& r) {
  return {r.id(), r.name(), RequirementScopeText(r.scope()), r.description()};
}

// Calls itself for the sub-sections, so the record tree is as deep as the message tree; a section
// without any ends the descent. Requirements and sub-sections keep the order in which the message
// holds them.
FrameworkSectionItem FrameworkSectionOf(const pb::FrameworkSection& s) {
  // The two empty braces are the requirement and sub-section lists, filled by the loops below.
  FrameworkSectionItem out{s.id(), s.name(), s.description(), {}, {}};
  for (const auto& r : s.requirements()) out.requirements.push_back(FrameworkRequirementOf(r));
  for (const auto& sub : s.sub_sections()) out.sub_sections.push_back(FrameworkSectionOf(sub));
  return out;
}

// The presence test matters because protobuf returns a default message for an unset field: without
// it, a missing time would be read as a zero timestamp instead of being reported as absent. It is
// a template because the message types share accessor names but no typed base that declares them.
template <class M>
std::optional<base::TimePoint> CreatedAtOf(const M& m) {
  return m.has_created_at() ? TimeValue(&m.created_at()) : std::nullopt;
}
// Same presence rule as for the creation time, judged on its own: an entry may have one time and
// lack the other.
template <class M>
std::optional<base::TimePoint> UpdatedAtOf(const M& m) {
  return m.has_updated_at() ? TimeValue(&m.updated_at()) : std::nullopt;
}

// Who provides a catalogue entry: built in, in preview, or an organization's.
template <class T>
void PutProvenance(base::Json& j, const T& v) {
  j["builtin"] = v.builtin;
  j["preview"] = v.preview;
  detail::PutText(j, "organizationId", v.organization_id);
}

template <class T>
void PutTimes(base::Json& j, const T& v) {
  detail::PutTime(j, "createdAt", v.created_at);
  detail::PutTime(j, "updatedAt", v.updated_at);
}

// The closing keys of a described entry: its times and its stored document.
template <class T>
void PutTimesAndDocument(base::Json& j, const T& v) {
  PutTimes(j, v);
  // Stored bytes that are no UTF-8 still print as JSON text.
  detail::PutText(j, "rawContent", base::ToValidUtf8(v.raw_content));
}

// The keys a requirement's version shares with its full description.
template <class T>
base::Json RequirementVersionHead(const T& v) {
  base::Json j = {{"id", v.id}, {"revision", v.revision}};
  detail::PutText(j, "description", v.description);
  detail::PutText(j, "displayName", v.display_name);
  detail::PutText(j, "scope", v.scope);
  j["latest"] = v.latest;
  return j;
}

// The fields a framework and a requirement describe alike.
template <class Out, class M>
void FillEntry(Out& out, const M& m) {
  // Only what both messages offer under the same accessor names belongs here. Status, scope,
  // counts and nested lists differ between the two and are set by the callers.
  out.id = m.id();
  out.name = m.name();
  out.display_name = m.display_name();
  out.description = m.description();
  out.builtin = m.built_in();
  out.preview = m.preview();
  out.organization_id = m.organization_id();
}

// The flag is a parameter instead of being read from the message, because for a requirement
// version it comes from the requirement that owns it.
template <class Out, class M>
void FillTimesAndDocument(Out& out, const M& m, bool builtin) {
  out.created_at = CreatedAtOf(m);
  out.updated_at = UpdatedAtOf(m);
  // Reading raw_schema() when it is unset is harmless, as protobuf then gives a default message,
  // and StoredDocument looks at the presence flag before the body.
  out.raw_content = StoredDocument(m.has_raw_schema(), m.raw_schema(), builtin);
}

}  // namespace

// Takes a plain int, to which the protobuf enum values convert, so a number this switch does not
// list ends as "Unknown" and not as an error.
std::string RequirementScopeText(int scope) {
  switch (scope) {
    case pb::PROJECT:
      return "Project";
    case pb::PRODUCT:
      return "Product";
    default:
      return "Unknown";
  }
}

std::string RequirementStatusText(int status) {
  switch (status) {
    case pb::REQUIREMENT_STATUS_INACTIVE:
      return "Inactive";
    case pb::REQUIREMENT_STATUS_ACTIVE:
      return "Active";
    default:
      return "Unknown";
  }
}

// Unlike the scope and status texts, an unlisted value gives empty text. Two enum values share
// "Yearly", so the text cannot be mapped back to a single one.
std::string PeriodicityText(int interval) {
  switch (interval) {
    case pb::hourly:
      return "Hourly";
    case pb::daily:
      return "Daily";
    case pb::weekly:
      return "Weekly";
    case pb::biweekly:
      return "Biweekly";
    case pb::monthly:
      return "Monthly";
    case pb::quarterly:
      return "Quarterly";
    case pb::yearly:
    case pb::annually:
      return "Yearly";
    default:
      return "";
  }
}

base::Json ToJson(const FrameworkListItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  detail::PutText(j, "displayName", v.display_name);
  detail::PutText(j, "description", v.description);
  PutProvenance(j, v);
  // Written directly, so a framework with no requirements still shows the key, with 0.
  j["totalRequirements"] = v.total_requirements;
  PutTimes(j, v);
  return j;
}

base::Json ToJson(const FrameworkListResult& v) {
  base::Json j = {{"frameworks", detail::ListJson(v.frameworks)}};
  // The key exists only when the record holds page information; a reader must expect it to be
  // missing.
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

base::Json ToJson(const FrameworkRequirement& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  detail::PutText(j, "scope", v.scope);
  detail::PutText(j, "description", v.description);
  return j;
}

base::Json ToJson(const FrameworkSectionItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  detail::PutText(j, "description", v.description);
  detail::PutList(j, "requirements", v.requirements);
  detail::PutList(j, "subSections", v.sub_sections);
  return j;
}

base::Json ToJson(const FrameworkDescribeResult& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  detail::PutText(j, "displayName", v.display_name);
  // Assigned directly, so the key is present here even when the description is empty.
  j["description"] = v.description;
  PutProvenance(j, v);
  j["totalRequirements"] = v.total_requirements;
  detail::PutList(j, "requirements", v.requirements);
  detail::PutList(j, "sections", v.sections);
  PutTimesAndDocument(j, v);
  return j;
}

base::Json ToJson(const RequirementListItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  detail::PutText(j, "displayName", v.display_name);
  detail::PutText(j, "scope", v.scope);
  detail::PutText(j, "status", v.status);
  PutProvenance(j, v);
  j["frameworkCount"] = v.framework_count;
  PutTimes(j, v);
  return j;
}

base::Json ToJson(const RequirementListResult& v) {
  base::Json j = {{"requirements", detail::ListJson(v.requirements)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

// The short form of a revision is exactly the shared head; a key added there also shows up in the
// full description of a revision.
base::Json ToJson(const RequirementVersionItem& v) { return RequirementVersionHead(v); }

base::Json ToJson(const RequirementFrameworkItem& v) {
  return {{"id", v.id}, {"name", v.name}, {"builtin", v.builtin}};
}

base::Json ToJson(const RequirementDescribeResult& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  detail::PutText(j, "displayName", v.display_name);
  detail::PutText(j, "description", v.description);
  PutProvenance(j, v);
  detail::PutText(j, "status", v.status);
  detail::PutText(j, "scope", v.scope);
  detail::PutList(j, "versions", v.versions);
  detail::PutList(j, "frameworks", v.frameworks);
  PutTimesAndDocument(j, v);
  return j;
}

base::Json ToJson(const RequirementVersionPolicyItem& v) {
  // JSON keys are case-sensitive: a policy carries "builtIn", while the framework, requirement and
  // version objects carry "builtin".
  return {{"name", v.name}, {"builtIn", v.built_in}};
}

base::Json ToJson(const RequirementManualProofItem& v) {
  base::Json j = {{"name", v.name}};
  detail::PutText(j, "description", v.description);
  j["optional"] = v.optional;
  detail::PutText(j, "periodicity", v.periodicity);
  return j;
}

base::Json ToJson(const RequirementVersionDescribeResult& v) {
  base::Json j = RequirementVersionHead(v);
  j["builtin"] = v.builtin;
  // With no categories the key is left out altogether, not written as an empty array.
  if (!v.categories.empty()) j["categories"] = v.categories;
  detail::PutList(j, "policies", v.policies);
  detail::PutList(j, "manualProofs", v.manual_proofs);
  PutTimesAndDocument(j, v);
  return j;
}

FrameworkDescribeResult FrameworkDescribeOf(const pb::Framework& f) {
  FrameworkDescribeResult out;
  FillEntry(out, f);
  // Counts the framework's direct requirement list only; sections are not walked for it. With 4
  // direct entries and a section holding 2, the total is 4.
  out.total_requirements = f.requirements_size();
  for (const auto& r : f.requirements()) out.requirements.push_back(FrameworkRequirementOf(r));
  for (const auto& s : f.sections()) out.sections.push_back(FrameworkSectionOf(s));
  FillTimesAndDocument(out, f, f.built_in());
  return out;
}

RequirementDescribeResult RequirementDescribeOf(const pb::Requirement& r) {
  RequirementDescribeResult out;
  FillEntry(out, r);
  out.status = RequirementStatusText(r.status());
  out.scope = RequirementScopeText(r.scope());
  // The newest revision has to be known before any item is built, hence two passes. Revisions 1,
  // 3, 2 give greatest = 3, so only the second item is marked latest. The start value 0 means a
  // list of purely negative revisions would mark none, and two references sharing the greatest
  // number would both be marked.
  int32_t greatest = 0;
  for (const auto& v : r.version_references()) greatest = std::max(greatest, v.revision());
  // The two empty strings are description and display_name, which stay blank in this listing;
  // RequirementVersionDescribeOf fills them for a single revision.
  for (const auto& v : r.version_references())
    out.versions.push_back(
        {v.id(), v.revision(), "", "", RequirementScopeText(v.scope()), v.revision() == greatest});
  for (const auto& f : r.frameworks()) out.frameworks.push_back({f.id(), f.name(), f.built_in()});
  FillTimesAndDocument(out, r, r.built_in());
  return out;
}

// Here the latest mark is copied from the message, whereas RequirementDescribeOf works it out from
// the revision numbers.
RequirementVersionDescribeResult RequirementVersionDescribeOf(const pb::RequirementVersion& v,
                                                              bool builtin) {
  RequirementVersionDescribeResult out;
  out.id = v.id();
  out.revision = v.revision();
  out.description = v.description();
  out.display_name = v.display_name();
  out.scope = RequirementScopeText(v.scope());
  out.latest = v.latest();
  out.builtin = builtin;
  out.categories.assign(v.categories().begin(), v.categories().end());
  for (const auto& p : v.policies()) out.policies.push_back({p.name(), p.built_in()});
  // Periodicity is read only when it is set. A definition without one gets empty text, the same
  // result as an interval PeriodicityText does not list; a set weekly interval gives "Weekly".
  for (const auto& d : v.manual_evidence_definitions())
    out.manual_proofs.push_back(
        {d.name(), d.description(), d.optional(),
         d.has_periodicity() ? PeriodicityText(d.periodicity().interval()) : ""});
  FillTimesAndDocument(out, v, builtin);
  return out;
}

FrameworkListItem FrameworkListItemOf(const pb::FrameworkListItem& f) {
  // Ten values matched by position to the struct's members; the leading four are all strings, so
  // swapping two of them would go unnoticed by the type checks.
  return {f.id(),         f.name(),      f.display_name(),    f.description(),
          f.built_in(),   f.preview(),   f.organization_id(), f.total_requirements(),
          CreatedAtOf(f), UpdatedAtOf(f)};
}

RequirementListItem RequirementListItemOf(const pb::RequirementListItem& r) {
  RequirementListItem out;
  out.id = r.id();
  out.name = r.name();
  // Display name and scope come from the first version in the message, and the emptiness test must
  // precede versions(0), which needs an existing element. Without versions both stay empty, so
  // scope is then "" and not "Unknown".
  if (!r.versions().empty()) {
    out.display_name = r.versions(0).display_name();
    out.scope = RequirementScopeText(r.versions(0).scope());
  }
  out.status = RequirementStatusText(r.status());
  out.builtin = r.built_in();
  out.preview = r.preview();
  out.organization_id = r.organization_id();
  // The count is the length of the framework list carried in the item itself.
  out.framework_count = r.frameworks_size();
  out.created_at = CreatedAtOf(r);
  out.updated_at = UpdatedAtOf(r);
  return out;
}

base::Result<FrameworkListResult> FrameworkList::Run(const base::Context& ctx, int32_t page,
                                                     int32_t page_size) const {
  auto client = TRY_WRAP("failed to create client", cfg_.GetFrameworksClient());
  pb::FrameworksServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  auto resp = TRY_WRAP("failed to list frameworks", client->List(ctx, req));
  FrameworkListResult out;
  for (const auto& f : resp.results()) out.frameworks.push_back(FrameworkListItemOf(f));
  // Presence is passed beside the value because an unset pagination message would otherwise look
  // like one filled with zeros.
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<FrameworkDescribeResult> FrameworkDescribe::Run(const base::Context& ctx,
                                                             const std::string& name) const {
  // Checked before a client is made, so an empty name costs no request.
  if (name.empty()) return base::Fail("framework name is required");
  auto client = TRY_WRAP("create client", cfg_.GetFrameworksClient());
  pb::FrameworksServiceDescribeRequest req;
  req.set_framework_name(name);
  // The result is tested by hand instead of with TRY_WRAP, because the error first goes through
  // NamedNotFound together with the kind and name, and only then gets its prefix.
  auto resp = client->Describe(ctx, req);
  if (!resp)
    return base::Fail(base::Wrapf(NamedNotFound(resp.error(), "framework", name),
                                  "describe framework '{}': {}", name));
  // A reply can succeed and still carry no framework. Without this test the caller would receive a
  // record of empty fields as if it had been found.
  if (!resp->has_framework()) return base::Failf("framework '{}' not found", name);
  return FrameworkDescribeOf(resp->framework());
}

base::Status FrameworkDelete::Run(const base::Context& ctx, const std::string& name) const {
  if (name.empty()) return base::Fail("framework name is required");
  auto client = TRY_WRAP("failed to create client", cfg_.GetFrameworksClient());
  pb::FrameworksServiceDeleteRequest req;
  req.set_framework_name(name);
  // Only success or failure matters here; the content of the reply is dropped.
  TRY_WRAP("failed to delete framework", client->Delete(ctx, req));
  return base::Ok();
}

base::Result<RequirementListResult> RequirementList::Run(const base::Context& ctx, int32_t page,
                                                         int32_t page_size,
                                                         const std::string& framework) const {
  auto client = TRY_WRAP("failed to create client", cfg_.GetRequirementsClient());
  pb::RequirementsServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  // Set in every case, an empty name included, so the choice between one framework and all of them
  // is left to the backend.
  req.set_framework_name(framework);
  auto resp = TRY_WRAP("failed to list requirements", client->List(ctx, req));
  RequirementListResult out;
  for (const auto& r : resp.results()) out.requirements.push_back(RequirementListItemOf(r));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

// The lookup that Run and RunVersion share, which gives both the same errors for an empty name, a
// failed call and a reply without a requirement.
base::Result<pb::Requirement> RequirementDescribe::Describe(const base::Context& ctx,
                                                            const std::string& name) const {
  if (name.empty()) return base::Fail("requirement name is required");
  auto client = TRY_WRAP("create client", cfg_.GetRequirementsClient());
  pb::RequirementsServiceDescribeRequirementRequest req;
  req.set_requirement_name(name);
  auto resp = client->DescribeRequirement(ctx, req);
  if (!resp)
    return base::Fail(base::Wrapf(NamedNotFound(resp.error(), "requirement", name),
                                  "describe requirement '{}': {}", name));
  if (!resp->has_requirement()) return base::Failf("requirement '{}' not found", name);
  // Copies the message out of the reply, since resp ends with this function.
  return resp->requirement();
}

base::Result<RequirementDescribeResult> RequirementDescribe::Run(const base::Context& ctx,
                                                                 const std::string& name) const {
  pb::Requirement r = TRY(Describe(ctx, name));
  return RequirementDescribeOf(r);
}

// Needs two requests, because the backend finds a version by its id while the caller knows a
// revision number. The first fetches the requirement and its references, the second the version
// behind the matching id.
base::Result<RequirementVersionDescribeResult> RequirementDescribe::RunVersion(
    const base::Context& ctx, const std::string& name, int32_t revision) const {
  pb::Requirement r = TRY(Describe(ctx, name));
  // Points into r, so r must stay alive and unchanged until the id has been put in the request.
  const pb::RequirementVersionReference* ref = nullptr;
  // The first match wins: with references 1, 2, 3 and revision 2 the loop stops at the second. No
  // match leaves ref null.
  for (const auto& v : r.version_references())
    if (v.revision() == revision) {
      ref = &v;
      break;
    }
  // The null test must come first, as the id is read through ref. A reference with an empty id is
  // treated like a missing one, since there would be nothing to ask for.
  if (!ref || ref->id().empty())
    return base::Failf("revision {} not found for requirement '{}'", revision, name);
  auto client = TRY_WRAP("create client", cfg_.GetRequirementsClient());
  pb::RequirementsServiceDescribeRequirementVersionRequest req;
  req.set_requirement_version_id(ref->id());
  auto resp =
      TRY_WRAP("describe requirement version", client->DescribeRequirementVersion(ctx, req));
  if (!resp.has_requirement_version()) return base::Fail("requirement version not found");
  // The built-in flag is taken from the requirement fetched first; it also decides whether the
  // version's stored document is shown.
  return RequirementVersionDescribeOf(resp.requirement_version(), r.built_in());
}

base::Status RequirementDelete::Run(const base::Context& ctx, const std::string& name) const {
  // Stops an empty name before any delete request is built.
  if (name.empty()) return base::Fail("requirement name is required");
  auto client = TRY_WRAP("failed to create client", cfg_.GetRequirementsClient());
  pb::RequirementsServiceDeleteRequest req;
  req.set_requirement_name(name);
  TRY_WRAP("failed to delete requirement", client->Delete(ctx, req));
  return base::Ok();
}

}  // namespace qb::platform
