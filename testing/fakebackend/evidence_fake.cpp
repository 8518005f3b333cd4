// EvidenceService: the organisation's evidence, filtered as the backend
// filters it and paged by an opaque cursor (the offset of the next entry).
#include "backend/v1/evidence.pb.h"
#include "base/gotext.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kEvidence = "/backend.v1.EvidenceService/";

bool EvidenceMatches(const pb::EvidenceListItem& e, const pb::EvidenceServiceListRequest& req) {
  if (!req.project_name().empty() && e.project_name() != req.project_name()) return false;
  if (req.has_project_version_name() && e.project_version_name() != req.project_version_name())
    return false;
  if (!req.kind().empty()) {
    bool any = false;
    for (int k : req.kind()) any = any || pb::MaterialType_Name(k) == e.kind();
    if (!any) return false;
  }
  if (!req.workflow_name().empty() &&
      std::find(req.workflow_name().begin(), req.workflow_name().end(), e.workflow_name()) ==
          req.workflow_name().end())
    return false;
  if (req.has_search() && !detail::ContainsFold(e.name(), req.search()) &&
      !detail::ContainsFold(e.subject_name(), req.search()) &&
      !detail::ContainsFold(e.digest(), req.search()))
    return false;
  if (req.hide_attestation() && e.kind() == "ATTESTATION") return false;
  if (req.latest() && !e.latest_in_project_version()) return false;
  if (req.project_version_latest() && !e.latest_in_project()) return false;
  for (const auto& a : req.annotation()) {
    auto eq = a.find('=');
    std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
    auto it = e.annotations().find(key);
    if (it == e.annotations().end() || it->second != value) return false;
  }
  if (req.has_created_after()) {
    auto after =
        base::ParseRFC3339(req.created_after().size() == 10 ? req.created_after() + "T00:00:00Z"
                                                            : req.created_after());
    if (after &&
        e.created_at().seconds() <
            std::chrono::duration_cast<std::chrono::seconds>(after->time_since_epoch()).count())
      return false;
  }
  return true;
}

}  // namespace

void InstallEvidence(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::EvidenceServiceListRequest, pb::EvidenceServiceListResponse>(
      server, model, kEvidence + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncCompliance(c.org_id);
        if (req.has_created_after() && !base::ParseRFC3339(req.created_after().size() == 10
                                                               ? req.created_after() + "T00:00:00Z"
                                                               : req.created_after()))
          return Status(StatusCode::INVALID_ARGUMENT, "created_after is no RFC 3339 time or date");
        size_t offset = 0;
        if (!req.pagination().cursor().empty()) {
          try {
            offset = std::stoul(req.pagination().cursor());
          } catch (...) {
            return Status(StatusCode::INVALID_ARGUMENT, "invalid cursor");
          }
        }
        size_t limit = req.pagination().limit() > 0 ? req.pagination().limit() : 50;
        std::vector<const pb::EvidenceListItem*> all;
        for (const auto& e : m.evidence)
          if (e.org_id == c.org_id && EvidenceMatches(e.item, req)) all.push_back(&e.item);
        for (size_t i = offset; i < all.size() && i < offset + limit; i++)
          *out->add_results() = *all[i];
        if (offset + limit < all.size())
          out->mutable_pagination()->set_next_cursor(std::to_string(offset + limit));
        else
          out->mutable_pagination();
        return Status::OK;
      });
  detail::Serve<pb::EvidenceServiceDescribeRequest, pb::EvidenceServiceDescribeResponse>(
      server, model, kEvidence + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncCompliance(c.org_id);
        for (const auto& e : m.evidence)
          if (e.org_id == c.org_id && e.item.id() == req.id()) {
            *out->mutable_result() = e.item;
            return Status::OK;
          }
        return fakecp::NotFound("evidence");
      });
}

}  // namespace qb::fakebackend
