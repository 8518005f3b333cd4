/*
 * Lists, describes, updates and deletes findings through the backend's findings service, and
 * converts between protobuf messages, plain records and JSON. Enumeration words go through static
 * tables that serve both directions: parsing input for requests and printing values from answers.
 * The listed and the described finding share templates for the fields they have in common, so the
 * two stay alike in values and key order. Each Run creates its client first, fills the request,
 * checking any enumeration words on the way, and then makes a single call.
 */
#include "platform/findings.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "platform/assessments.h"

namespace qb::platform {

namespace pb = backend::v1;
using detail::EnumWord;

namespace {

// The list of valid words shown in the parser's error is written by hand, so a new row here needs
// the same word added in ParseFindingSeverity. The tables below follow the same rule.
const EnumWord<pb::FindingSeverity> kFindingSeverities[] = {
    {"critical", pb::FINDING_SEVERITY_CRITICAL}, {"high", pb::FINDING_SEVERITY_HIGH},
    {"medium", pb::FINDING_SEVERITY_MEDIUM},     {"low", pb::FINDING_SEVERITY_LOW},
    {"info", pb::FINDING_SEVERITY_INFO},         {"unknown", pb::FINDING_SEVERITY_UNKNOWN},
};
const EnumWord<pb::FindingStatus> kFindingStatuses[] = {
    {"open", pb::FINDING_STATUS_OPEN},
    {"in-progress", pb::FINDING_STATUS_IN_PROGRESS},
    {"resolved", pb::FINDING_STATUS_RESOLVED},
    {"rejected", pb::FINDING_STATUS_REJECTED},
};
const EnumWord<pb::FindingType> kFindingTypes[] = {
    {"vulnerability", pb::FINDING_TYPE_VULNERABILITY}};
const EnumWord<pb::FindingStatusDetail> kFindingDetails[] = {
    {"new", pb::FINDING_STATUS_DETAIL_NEW},
    {"triaged", pb::FINDING_STATUS_DETAIL_TRIAGED},
    {"reopened", pb::FINDING_STATUS_DETAIL_REOPENED},
    {"investigating", pb::FINDING_STATUS_DETAIL_INVESTIGATING},
    {"remediating", pb::FINDING_STATUS_DETAIL_REMEDIATING},
    {"awaiting-verification", pb::FINDING_STATUS_DETAIL_AWAITING_VERIFICATION},
    {"mixed-assessments", pb::FINDING_STATUS_DETAIL_MIXED_ASSESSMENTS},
};
// The false on object-deleted makes that word print-only: FindingResolutionReasonText gives it for
// an answer, while ParseFindingResolutionReason refuses it and its list of valid words leaves it
// out.
const EnumWord<pb::FindingResolutionReason> kFindingReasons[] = {
    {"fixed", pb::FINDING_RESOLUTION_REASON_FIXED},
    {"object-deleted", pb::FINDING_RESOLUTION_REASON_OBJECT_DELETED, false},
    {"mitigated", pb::FINDING_RESOLUTION_REASON_MITIGATED},
    {"false-positive", pb::FINDING_RESOLUTION_REASON_FALSE_POSITIVE},
    {"not-affected", pb::FINDING_RESOLUTION_REASON_NOT_AFFECTED},
    {"risk-accepted", pb::FINDING_RESOLUTION_REASON_RISK_ACCEPTED},
    {"wont-fix", pb::FINDING_RESOLUTION_REASON_WONT_FIX},
    {"duplicate", pb::FINDING_RESOLUTION_REASON_DUPLICATE},
    {"out-of-scope", pb::FINDING_RESOLUTION_REASON_OUT_OF_SCOPE},
};
const EnumWord<pb::FindingListSortBy> kFindingSortBy[] = {
    {"severity", pb::FINDING_LIST_SORT_BY_SEVERITY},
    {"last-seen-at", pb::FINDING_LIST_SORT_BY_LAST_SEEN_AT},
    {"first-seen-at", pb::FINDING_LIST_SORT_BY_FIRST_SEEN_AT},
    {"created-at", pb::FINDING_LIST_SORT_BY_CREATED_AT},
};
const EnumWord<pb::FindingListSortDirection> kFindingDirections[] = {
    {"asc", pb::FINDING_LIST_SORT_DIRECTION_ASC},
    {"desc", pb::FINDING_LIST_SORT_DIRECTION_DESC},
};

// Picks the most specific text that is present: reason, then detail, then status. Resolved with
// detail triaged and reason fixed shows fixed; without the reason it shows triaged, and with
// neither it shows resolved.
std::string DisplayStatusOf(const std::string& reason, const std::string& detail,
                            const std::string& status) {
  if (!reason.empty()) return reason;
  if (!detail.empty()) return detail;
  return status;
}

// The presence flag is passed beside the message because reading an unset protobuf field gives a
// default Timestamp, which stands for the start of 1970; without the flag a missing time would be
// passed on as a real one.
template <class M>
std::string TableTextIf(bool has, const M& t) {
  return has ? ToTimestamp(&t) : "";
}

// Keys written in order, each only when its text is not empty.
void PutTexts(base::Json& j,
              std::initializer_list<std::pair<const char*, const std::string*>> texts) {
  for (const auto& [key, text] : texts) detail::PutText(j, key, *text);
}

// The keys a listed and a described finding open with: what it is and where
// it stands.
template <class T>
base::Json FindingHead(const T& v) {
  // Keys appear in the output in the order they are added, so moving a statement here changes the
  // JSON of both listings and descriptions. Package, detail and reason are left out when empty;
  // type, severity and status stay, as an empty string if the value has no word.
  base::Json j = {{"id", v.id}, {"externalId", v.external_id}};
  detail::PutText(j, "packagePurl", v.package_purl);
  j["type"] = v.type;
  j["severity"] = v.severity;
  j["status"] = v.status;
  detail::PutText(j, "statusDetail", v.status_detail);
  detail::PutText(j, "resolutionReason", v.resolution_reason);
  j["displayStatus"] = v.display_status;
  return j;
}

// Where a finding was seen and how it is assessed, alike in both.
template <class T>
void PutFindingScope(base::Json& j, const T& v) {
  PutTexts(j, {{"projectName", &v.project_name}, {"projectVersionName", &v.project_version_name}});
  detail::PutStrings(j, "artifactIds", v.artifact_ids);
  detail::PutStrings(j, "assessmentIds", v.assessment_ids);
  PutTexts(j, {{"effectiveAssessmentStatus", &v.effective_assessment_status},
               {"effectiveAssessmentId", &v.effective_assessment_id}});
  j["hasConflictingAssessments"] = v.has_conflicting_assessments;
  j["needsReview"] = v.needs_review;
  detail::PutText(j, "fixedVersion", v.fixed_version);
}

// Works for FindingListItem and FindingDetail alike, as both have these accessors under the same
// names; a field that just one of them has must stay in its own conversion function.
template <class Out, class M>
void FillFindingHead(Out& out, const M& f) {
  out.id = f.id();
  out.external_id = f.external_id();
  out.package_purl = f.package_purl();
  out.type = FindingTypeText(f.finding_type());
  out.severity = FindingSeverityText(f.severity());
  out.status = FindingStatusText(f.status());
  out.status_detail = FindingStatusDetailText(f.status_detail());
  out.resolution_reason = FindingResolutionReasonText(f.resolution_reason());
  // Must come last: it reads the three texts assigned above, and would find them empty if moved
  // up.
  out.display_status = DisplayStatusOf(out.resolution_reason, out.status_detail, out.status);
}

template <class Out, class M>
void FillFindingScope(Out& out, const M& f) {
  out.project_name = f.project_name();
  out.project_version_name = f.project_version_name();
  out.artifact_ids.assign(f.artifact_ids().begin(), f.artifact_ids().end());
  out.assessment_ids.assign(f.assessment_ids().begin(), f.assessment_ids().end());
  // An unset status keeps the empty string, which PutFindingScope then leaves out of the JSON.
  if (f.has_effective_assessment_status())
    out.effective_assessment_status = AssessmentStatusText(f.effective_assessment_status());
  if (f.has_effective_assessment_id()) out.effective_assessment_id = f.effective_assessment_id();
  out.has_conflicting_assessments = f.has_conflicting_assessments();
  out.needs_review = f.needs_review();
  out.fixed_version = f.fixed_version();
}

}  // namespace

base::Result<pb::FindingSeverity> ParseFindingSeverity(const std::string& s) {
  return detail::ParseEnumWord(kFindingSeverities, s, "severity",
                               "critical, high, medium, low, info, unknown");
}
base::Result<pb::FindingStatus> ParseFindingStatus(const std::string& s) {
  return detail::ParseEnumWord(kFindingStatuses, s, "status",
                               "open, in-progress, resolved, rejected");
}
base::Result<pb::FindingType> ParseFindingType(const std::string& s) {
  return detail::ParseEnumWord(kFindingTypes, s, "finding type", "vulnerability");
}
base::Result<pb::FindingStatusDetail> ParseFindingStatusDetail(const std::string& s) {
  return detail::ParseEnumWord(kFindingDetails, s, "status-detail",
                               "new, triaged, reopened, investigating, remediating, "
                               "awaiting-verification, mixed-assessments");
}
base::Result<pb::FindingResolutionReason> ParseFindingResolutionReason(const std::string& s) {
  return detail::ParseEnumWord(kFindingReasons, s, "resolution-reason",
                               "fixed, mitigated, false-positive, not-affected, risk-accepted, "
                               "wont-fix, duplicate, out-of-scope");
}
base::Result<pb::FindingListSortBy> ParseFindingSortBy(const std::string& s) {
  return detail::ParseEnumWord(kFindingSortBy, s, "sort-by",
                               "severity, last-seen-at, first-seen-at, created-at");
}
base::Result<pb::FindingListSortDirection> ParseFindingSortDirection(const std::string& s) {
  return detail::ParseEnumWord(kFindingDirections, s, "sort-direction", "asc, desc");
}
// The parameter is an int, so numbers without a row can be looked up too; 0 gives an empty string
// here, as 99 does for the status.
std::string FindingSeverityText(int v) { return detail::EnumWordText(kFindingSeverities, v); }
std::string FindingStatusText(int v) { return detail::EnumWordText(kFindingStatuses, v); }
std::string FindingTypeText(int v) { return detail::EnumWordText(kFindingTypes, v); }
std::string FindingStatusDetailText(int v) { return detail::EnumWordText(kFindingDetails, v); }
std::string FindingResolutionReasonText(int v) { return detail::EnumWordText(kFindingReasons, v); }

base::Json ToJson(const FindingItem& v) {
  // In a listing, source sits between the shared head and scope, and isInKev comes after them; the
  // described finding puts isInKev straight after the head.
  base::Json j = FindingHead(v);
  detail::PutText(j, "source", v.source);
  PutFindingScope(j, v);
  detail::PutText(j, "recommendation", v.recommendation);
  j["isInKev"] = v.is_in_kev;
  detail::PutText(j, "firstSeenAt", v.first_seen_at);
  detail::PutText(j, "lastSeenAt", v.last_seen_at);
  return j;
}

base::Json ToJson(const FindingVulnerabilityInfo& v) {
  base::Json j = base::Json::object();
  detail::PutText(j, "id", v.id);
  detail::PutText(j, "externalId", v.external_id);
  detail::PutText(j, "description", v.description);
  detail::PutStrings(j, "cwes", v.cwes);
  detail::PutStrings(j, "cvssVectors", v.cvss_vectors);
  j["isInKev"] = v.is_in_kev;
  return j;
}

base::Json ToJson(const FindingReportItem& v) {
  return {{"evidence", ToJson(v.evidence)}, {"fixed", v.fixed}};
}

base::Json ToJson(const FindingDetailItem& v) {
  base::Json j = FindingHead(v);
  j["isInKev"] = v.is_in_kev;
  PutTexts(j, {{"source", &v.source},
               {"sourceFormat", &v.source_format},
               {"recommendation", &v.recommendation},
               {"location", &v.location},
               {"componentId", &v.component_id}});
  PutFindingScope(j, v);
  // The vulnerability key is absent when the answer had none, whereas reports is written even when
  // empty, as [].
  if (v.vulnerability) j["vulnerability"] = ToJson(*v.vulnerability);
  j["reports"] = detail::ListJson(v.reports);
  PutTexts(j, {{"firstSeenAt", &v.first_seen_at},
               {"lastSeenAt", &v.last_seen_at},
               {"firstSeenInId", &v.first_seen_in_id},
               {"lastSeenInId", &v.last_seen_in_id},
               {"fixedInId", &v.fixed_in_id},
               {"createdAt", &v.created_at},
               {"updatedAt", &v.updated_at},
               {"resolvedAt", &v.resolved_at}});
  return j;
}

base::Json ToJson(const FindingListResult& v) {
  base::Json j = {{"findings", detail::ListJson(v.findings)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

base::Json ToJson(const FindingDescribeResult& v) {
  // An absent finding is written as null, so the finding key is there in either case.
  return {{"finding", detail::OrNull(v.finding)}};
}

base::Json ToJson(const FindingDeleteResult& v) { return {{"success", v.success}}; }

FindingItem FindingItemOf(const pb::FindingListItem& f) {
  FindingItem out;
  FillFindingHead(out, f);
  out.source = f.source();
  FillFindingScope(out, f);
  out.recommendation = f.recommendation();
  // In a listing the flag is read from the embedded vulnerability and is false when there is none,
  // while FindingDetailItemOf reads it from the finding itself.
  out.is_in_kev = f.has_vulnerability() && f.vulnerability().is_in_kev();
  out.first_seen_at = TableTextIf(f.has_first_seen_at(), f.first_seen_at());
  out.last_seen_at = TableTextIf(f.has_last_seen_at(), f.last_seen_at());
  return out;
}

FindingDetailItem FindingDetailItemOf(const pb::FindingDetail& f) {
  FindingDetailItem out;
  FillFindingHead(out, f);
  out.is_in_kev = f.is_in_kev();
  out.source = f.source();
  out.source_format = f.source_format();
  out.recommendation = f.recommendation();
  out.location = f.location();
  if (f.has_component_id()) out.component_id = f.component_id();
  FillFindingScope(out, f);
  if (f.has_vulnerability()) {
    const auto& v = f.vulnerability();
    // Filled by position: the values must follow the field order of FindingVulnerabilityInfo,
    // where id, external_id and description are all strings and could be swapped unnoticed. The
    // optional stays empty if the message has no vulnerability.
    out.vulnerability = FindingVulnerabilityInfo{v.id(),
                                                 v.external_id(),
                                                 v.description(),
                                                 {v.cwes().begin(), v.cwes().end()},
                                                 {v.cvss_vectors().begin(), v.cvss_vectors().end()},
                                                 v.is_in_kev()};
  }
  for (const auto& r : f.reports()) {
    // A report without evidence is dropped, so the result can be shorter than the list in the
    // message: two reports of which one has evidence give one entry.
    if (!r.has_evidence()) continue;
    // EvidenceItemOf has already put the short table form into created_at, such as 05 Mar 24 14:07
    // UTC; a usable time then replaces it with 2024-03-05T14:07:59.9Z. Without one, the text from
    // EvidenceItemOf stays.
    EvidenceItem e = EvidenceItemOf(r.evidence());
    // Inside a finding the evidence carries an RFC 3339 time, not table text.
    if (auto t =
            r.evidence().has_created_at() ? TimeValue(&r.evidence().created_at()) : std::nullopt)
      e.created_at = TimeText(*t);
    out.reports.push_back({std::move(e), r.fixed()});
  }
  out.first_seen_at = TableTextIf(f.has_first_seen_at(), f.first_seen_at());
  out.last_seen_at = TableTextIf(f.has_last_seen_at(), f.last_seen_at());
  out.first_seen_in_id = f.first_seen_in_id();
  out.last_seen_in_id = f.last_seen_in_id();
  if (f.has_fixed_in_id()) out.fixed_in_id = f.fixed_in_id();
  out.created_at = TableTextIf(f.has_created_at(), f.created_at());
  out.updated_at = TableTextIf(f.has_updated_at(), f.updated_at());
  out.resolved_at = TableTextIf(f.has_resolved_at(), f.resolved_at());
  return out;
}

base::Result<FindingListResult> FindingList::Run(const base::Context& ctx, int32_t page,
                                                 int32_t page_size) const {
  // The client is made before the filters are checked, so a failure there is reported ahead of an
  // invalid word.
  auto client = TRY_WRAP("create client", cfg_.GetFindingsClient());
  pb::FindingServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  // Empty strings leave the request field unset, so the backend gets no filter at all instead of
  // one for empty text.
  if (!opts_.project_name.empty()) req.set_project_name(opts_.project_name);
  if (!opts_.project_version_name.empty()) req.set_project_version_name(opts_.project_version_name);
  if (!opts_.search.empty()) req.set_search(opts_.search);
  if (!opts_.purl.empty()) req.set_purl(opts_.purl);
  // Optional flags have three states: unset sends nothing, while true and false are both sent as
  // filters. Testing the optional itself, not its value, keeps unset and false apart.
  if (opts_.is_in_kev) req.set_is_in_kev(*opts_.is_in_kev);
  if (opts_.is_assessed) req.set_is_assessed(*opts_.is_assessed);
  if (opts_.is_fixable) req.set_is_fixable(*opts_.is_fixable);
  if (opts_.has_conflicting_assessments)
    req.set_has_conflicting_assessments(*opts_.has_conflicting_assessments);
  if (opts_.needs_review) req.set_needs_review(*opts_.needs_review);
  // The first bad word ends Run before List is called. Severities come before statuses, so with
  // urgent as a severity and nope as a status, the error names urgent.
  for (const auto& s : opts_.severities) req.add_severity(TRY(ParseFindingSeverity(s)));
  // The word all may stand anywhere in the list and drops the status filter altogether. The other
  // words are then not even parsed: all together with bogus is accepted and sends no status.
  bool all = std::find(opts_.statuses.begin(), opts_.statuses.end(), "all") != opts_.statuses.end();
  if (!all)
    for (const auto& s : opts_.statuses) req.add_status(TRY(ParseFindingStatus(s)));
  for (const auto& t : opts_.types) req.add_finding_type(TRY(ParseFindingType(t)));
  if (!opts_.sort_by.empty()) req.set_sort_by(TRY(ParseFindingSortBy(opts_.sort_by)));
  if (!opts_.sort_direction.empty())
    req.set_sort_direction(TRY(ParseFindingSortDirection(opts_.sort_direction)));
  auto resp = TRY_WRAP("list findings", client->List(ctx, req));
  FindingListResult out;
  for (const auto& f : resp.results()) out.findings.push_back(FindingItemOf(f));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<FindingDescribeResult> FindingDescribe::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetFindingsClient());
  pb::FindingServiceDescribeRequest req;
  req.set_finding_id(id_);
  auto resp = TRY_WRAP("describe finding", client->Describe(ctx, req));
  FindingDescribeResult out;
  // An answer without a result is not an error here; finding stays empty and ToJson writes null.
  if (resp.has_result()) out.finding = FindingDetailItemOf(resp.result());
  return out;
}

base::Result<FindingUpdateResult> FindingUpdate::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetFindingsClient());
  // Parsed without a test for empty, since the status is the one required word; detail and reason
  // are left out of the request when empty. An invalid word in any of the three returns before
  // Update is sent.
  pb::FindingStatus status = TRY(ParseFindingStatus(opts_.status));
  pb::FindingServiceUpdateRequest req;
  req.set_finding_id(opts_.id);
  req.set_status(status);
  if (!opts_.status_detail.empty())
    req.set_status_detail(TRY(ParseFindingStatusDetail(opts_.status_detail)));
  if (!opts_.resolution_reason.empty())
    req.set_resolution_reason(TRY(ParseFindingResolutionReason(opts_.resolution_reason)));
  auto resp = TRY_WRAP("update finding", client->Update(ctx, req));
  FindingUpdateResult out;
  if (resp.has_result()) out.finding = FindingDetailItemOf(resp.result());
  return out;
}

base::Result<FindingDeleteResult> FindingDelete::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetFindingsClient());
  pb::FindingServiceDeleteRequest req;
  req.set_finding_id(id_);
  TRY_WRAP("delete finding", client->Delete(ctx, req));
  // Reached only when the call succeeded, as TRY_WRAP returns on failure; the answer itself is not
  // read, so a returned result has success true.
  return FindingDeleteResult{true};
}

}  // namespace qb::platform
