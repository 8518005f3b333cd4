// Findings: the security issues the backend derives from a project's
// evidence, each with a lifecycle status and, once assessed, an effective
// assessment. Listed with filters, sorting and offset paging, described
// with their vulnerability and the evidence they came from, updated (the
// status alone) and deleted; with the words of the finding enumerations,
// accepted exactly as lower-case hyphenated words.
//
//   platform::FindingList list(opts, {.project_name = "api", .statuses = {"open"}});
//   auto r = TRY(list.Run(ctx, 1, 50));   // r.findings[0].display_status
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/finding.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/evidence.h"
#include "platform/options.h"

namespace qb::platform {

// One row of a listing, as filled by FindingItemOf. The texts id, external_id, type, severity,
// status and display_status are written to JSON even when empty; other empty texts are left out.
struct FindingItem {
  std::string id, external_id, package_purl, type, severity, status, status_detail;
  // display_status is worked out once during conversion from resolution_reason, status_detail and
  // status; changing one of those later does not update it.
  std::string resolution_reason, display_status, source, project_name, project_version_name;
  std::vector<std::string> artifact_ids, assessment_ids;
  std::string effective_assessment_status, effective_assessment_id;
  bool has_conflicting_assessments = false, needs_review = false;
  std::string fixed_version, recommendation;
  bool is_in_kev = false;
  std::string first_seen_at, last_seen_at;

  // Looks at the ids alone, so it holds even when effective_assessment_status is empty.
  bool Assessed() const { return !assessment_ids.empty(); }
  // Either a fixed version or a recommendation is enough: with just "upgrade" as the
  // recommendation this is true.
  bool Fixable() const { return !fixed_version.empty() || !recommendation.empty(); }
};

struct FindingVulnerabilityInfo {
  std::string id, external_id, description;
  std::vector<std::string> cwes, cvss_vectors;
  bool is_in_kev = false;
};

// fixed belongs to this one report, not to the finding; FindingDetailItemOf creates no entry for a
// report without evidence.
struct FindingReportItem {
  EvidenceItem evidence;
  bool fixed = false;
};

// Repeats fields of FindingItem under the same names, which the templates behind both conversions
// and both ToJson overloads rely on; a shared field that is renamed must change in both structs.
struct FindingDetailItem {
  std::string id, external_id, package_purl, type, severity, status, status_detail;
  std::string resolution_reason, display_status;
  bool is_in_kev = false;
  std::string source, source_format, recommendation, location, component_id;
  std::string project_name, project_version_name;
  std::vector<std::string> artifact_ids, assessment_ids;
  std::string effective_assessment_status, effective_assessment_id;
  bool has_conflicting_assessments = false, needs_review = false;
  std::string fixed_version;
  // Empty when the answer carried no vulnerability; check before dereferencing.
  std::optional<FindingVulnerabilityInfo> vulnerability;
  std::vector<FindingReportItem> reports;
  std::string first_seen_at, last_seen_at, first_seen_in_id, last_seen_in_id, fixed_in_id;
  std::string created_at, updated_at, resolved_at;
};

struct FindingListResult {
  std::vector<FindingItem> findings;
  std::optional<PaginationInfo> pagination;
};
struct FindingDescribeResult {
  // Empty when the answer had no result, which Run still returns as success; FindingUpdate shares
  // this type.
  std::optional<FindingDetailItem> finding;
};
using FindingUpdateResult = FindingDescribeResult;
struct FindingDeleteResult {
  // Set to true by FindingDelete after the call succeeded; a failed call comes back as an error,
  // not as false.
  bool success = false;
};

base::Json ToJson(const FindingItem& v);
base::Json ToJson(const FindingVulnerabilityInfo& v);
base::Json ToJson(const FindingReportItem& v);
base::Json ToJson(const FindingDetailItem& v);
base::Json ToJson(const FindingListResult& v);
base::Json ToJson(const FindingDescribeResult& v);
base::Json ToJson(const FindingDeleteResult& v);
FindingItem FindingItemOf(const backend::v1::FindingListItem& f);
FindingDetailItem FindingDetailItemOf(const backend::v1::FindingDetail& f);

base::Result<backend::v1::FindingSeverity> ParseFindingSeverity(const std::string& s);
base::Result<backend::v1::FindingStatus> ParseFindingStatus(const std::string& s);
base::Result<backend::v1::FindingType> ParseFindingType(const std::string& s);
base::Result<backend::v1::FindingStatusDetail> ParseFindingStatusDetail(const std::string& s);
// "object-deleted" is printed but never accepted.
base::Result<backend::v1::FindingResolutionReason> ParseFindingResolutionReason(
    const std::string& s);
base::Result<backend::v1::FindingListSortBy> ParseFindingSortBy(const std::string& s);
base::Result<backend::v1::FindingListSortDirection> ParseFindingSortDirection(const std::string& s);
// "critical" … "unknown"; empty for unspecified and values outside the table.
std::string FindingSeverityText(int v);
std::string FindingStatusText(int v);
std::string FindingTypeText(int v);
std::string FindingStatusDetailText(int v);
std::string FindingResolutionReasonText(int v);

// Callers fill this with designated initialisers, which C++ accepts in declaration order alone, so
// moving a field can break calls that name several, such as severities followed by statuses.
struct FindingListOpts {
  std::string project_name, project_version_name;
  std::vector<std::string> types, severities, statuses;  // statuses: "all" drops the filter
  std::string search, purl, sort_by, sort_direction;
  std::optional<bool> is_in_kev, is_assessed, is_fixable, has_conflicting_assessments, needs_review;
};

struct FindingUpdateOpts {
  // status is required; an empty status_detail or resolution_reason is left out of the request.
  std::string id, status, status_detail, resolution_reason;
};

class FindingList {
 public:
  // The words in opts are not checked here; Run does that and returns the error.
  FindingList(const ActionOpts& cfg, FindingListOpts opts) : cfg_(cfg), opts_(std::move(opts)) {}
  base::Result<FindingListResult> Run(const base::Context& ctx, int32_t page,
                                      int32_t page_size) const;

 private:
  ActionOpts cfg_;
  // Owned by the object and unchanged by the const Run, so one FindingList can fetch page after
  // page with the same filters.
  FindingListOpts opts_;
};

class FindingDescribe {
 public:
  // The id is sent as given; describing a finding that has been deleted makes Run fail with
  // not_found.
  FindingDescribe(const ActionOpts& cfg, std::string id) : cfg_(cfg), id_(std::move(id)) {}
  base::Result<FindingDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string id_;
};

class FindingUpdate {
 public:
  FindingUpdate(const ActionOpts& cfg, FindingUpdateOpts opts)
      : cfg_(cfg), opts_(std::move(opts)) {}
  base::Result<FindingUpdateResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  FindingUpdateOpts opts_;
};

class FindingDelete {
 public:
  FindingDelete(const ActionOpts& cfg, std::string id) : cfg_(cfg), id_(std::move(id)) {}
  base::Result<FindingDeleteResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string id_;
};

}  // namespace qb::platform
