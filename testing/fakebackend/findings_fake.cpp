// FindingService: the organisation's findings (those of pushed CycloneDX
// materials among them), filtered, sorted and paged as the backend does,
// described with their reports, given a new status, and deleted.
#include <algorithm>

#include "backend/v1/finding.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kFindings = "/backend.v1.FindingService/";

template <class R, class V>
bool AnyOf(const R& list, V v) {
  return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
}

bool FindingMatches(const pb::FindingDetail& f, const pb::FindingServiceListRequest& req) {
  if (req.has_project_name() && f.project_name() != req.project_name()) return false;
  if (req.has_project_version_name() && f.project_version_name() != req.project_version_name())
    return false;
  if (!AnyOf(req.severity(), f.severity()) || !AnyOf(req.status(), f.status()) ||
      !AnyOf(req.finding_type(), f.finding_type()))
    return false;
  if (req.has_is_in_kev() && f.is_in_kev() != req.is_in_kev()) return false;
  if (req.has_search() && !detail::ContainsFold(f.external_id(), req.search()) &&
      !detail::ContainsFold(f.package_purl(), req.search()) &&
      !detail::ContainsFold(f.vulnerability().description(), req.search()))
    return false;
  if (req.has_purl() && !detail::ContainsFold(f.package_purl(), req.purl())) return false;
  if (req.has_is_assessed() && f.assessment_ids().empty() == req.is_assessed()) return false;
  bool fixable = !f.fixed_version().empty() || !f.recommendation().empty();
  if (req.has_is_fixable() && fixable != req.is_fixable()) return false;
  if (req.has_has_conflicting_assessments() &&
      f.has_conflicting_assessments() != req.has_conflicting_assessments())
    return false;
  if (req.has_needs_review() && f.needs_review() != req.needs_review()) return false;
  return true;
}

pb::FindingListItem FindingListItemOf(const pb::FindingDetail& f) {
  pb::FindingListItem out;
  out.set_id(f.id());
  out.set_external_id(f.external_id());
  out.set_package_purl(f.package_purl());
  out.set_finding_type(f.finding_type());
  out.set_severity(f.severity());
  out.set_status(f.status());
  out.set_source(f.source());
  out.set_project_name(f.project_name());
  out.set_project_version_name(f.project_version_name());
  *out.mutable_artifact_ids() = f.artifact_ids();
  *out.mutable_first_seen_at() = f.first_seen_at();
  *out.mutable_last_seen_at() = f.last_seen_at();
  out.set_status_detail(f.status_detail());
  out.set_resolution_reason(f.resolution_reason());
  *out.mutable_assessment_ids() = f.assessment_ids();
  if (f.has_effective_assessment_status())
    out.set_effective_assessment_status(f.effective_assessment_status());
  if (f.has_vulnerability()) {
    out.mutable_vulnerability()->set_description(f.vulnerability().description());
    *out.mutable_vulnerability()->mutable_cvss_vectors() = f.vulnerability().cvss_vectors();
    out.mutable_vulnerability()->set_is_in_kev(f.vulnerability().is_in_kev() || f.is_in_kev());
  }
  out.set_fixed_version(f.fixed_version());
  out.set_recommendation(f.recommendation());
  out.set_location(f.location());
  if (f.has_effective_assessment_id()) out.set_effective_assessment_id(f.effective_assessment_id());
  out.set_has_conflicting_assessments(f.has_conflicting_assessments());
  out.set_needs_review(f.needs_review());
  return out;
}

int64_t Seconds(const google::protobuf::Timestamp& t) { return t.seconds(); }

}  // namespace

void InstallFindings(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::FindingServiceListRequest, pb::FindingServiceListResponse>(
      server, model, kFindings + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncCompliance(c.org_id);
        std::vector<const pb::FindingDetail*> all;
        for (const auto& f : m.findings)
          if (f.org_id == c.org_id && FindingMatches(f.item, req)) all.push_back(&f.item);
        auto by = req.has_sort_by() ? req.sort_by() : pb::FINDING_LIST_SORT_BY_SEVERITY;
        bool asc =
            req.has_sort_direction() && req.sort_direction() == pb::FINDING_LIST_SORT_DIRECTION_ASC;
        auto key = [by](const pb::FindingDetail* f) -> int64_t {
          switch (by) {
            case pb::FINDING_LIST_SORT_BY_LAST_SEEN_AT:
              return Seconds(f->last_seen_at());
            case pb::FINDING_LIST_SORT_BY_FIRST_SEEN_AT:
              return Seconds(f->first_seen_at());
            case pb::FINDING_LIST_SORT_BY_CREATED_AT:
              return Seconds(f->created_at());
            default:
              // Critical (1) is the most severe: descending puts it first.
              return -static_cast<int64_t>(f->severity());
          }
        };
        std::stable_sort(all.begin(), all.end(), [&](const auto* a, const auto* b) {
          return asc ? key(a) < key(b) : key(a) > key(b);
        });
        std::vector<pb::FindingListItem> items;
        for (const auto* f : all) items.push_back(FindingListItemOf(*f));
        for (auto& f : detail::Page(items, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_results() = std::move(f);
        return Status::OK;
      });
  detail::Serve<pb::FindingServiceDescribeRequest, pb::FindingServiceDescribeResponse>(
      server, model, kFindings + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncCompliance(c.org_id);
        for (const auto& f : m.findings)
          if (f.org_id == c.org_id && f.item.id() == req.finding_id()) {
            *out->mutable_result() = f.item;
            return Status::OK;
          }
        return fakecp::NotFound("finding");
      });
  detail::Serve<pb::FindingServiceUpdateRequest, pb::FindingServiceUpdateResponse>(
      server, model, kFindings + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (auto& f : m.findings) {
          if (f.org_id != c.org_id || f.item.id() != req.finding_id()) continue;
          bool closed = req.status() == pb::FINDING_STATUS_RESOLVED ||
                        req.status() == pb::FINDING_STATUS_REJECTED;
          if (req.has_resolution_reason() && !closed)
            return Status(StatusCode::INVALID_ARGUMENT,
                          "resolution_reason needs status resolved or rejected");
          f.item.set_status(req.status());
          f.item.set_status_detail(req.has_status_detail() ? req.status_detail()
                                                           : pb::FINDING_STATUS_DETAIL_UNSPECIFIED);
          f.item.set_resolution_reason(req.has_resolution_reason()
                                           ? req.resolution_reason()
                                           : pb::FINDING_RESOLUTION_REASON_UNSPECIFIED);
          if (closed)
            *f.item.mutable_resolved_at() = detail::Now();
          else
            f.item.clear_resolved_at();
          *f.item.mutable_status_changed_at() = detail::Now();
          *f.item.mutable_updated_at() = detail::Now();
          *out->mutable_result() = f.item;
          return Status::OK;
        }
        return fakecp::NotFound("finding");
      });
  detail::Serve<pb::FindingServiceDeleteRequest, pb::FindingServiceDeleteResponse>(
      server, model, kFindings + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        auto n = std::erase_if(m.findings, [&](const FakeFinding& f) {
          return f.org_id == c.org_id && f.item.id() == req.finding_id();
        });
        return n ? Status::OK : fakecp::NotFound("finding");
      });
}

}  // namespace qb::fakebackend
