#include "platform/evidence.h"

namespace qb::platform {

namespace pb = backend::v1;

base::Json ToJson(const EvidenceItem& v) {
  base::Json j = {{"id", v.id},
                  {"name", v.name},
                  {"digest", v.digest},
                  {"kind", v.kind},
                  {"subjectName", v.subject_name},
                  {"subjectVersion", v.subject_version}};
  if (!v.annotations.empty()) j["annotations"] = v.annotations;
  j["organizationId"] = v.organization_id;
  j["organizationName"] = v.organization_name;
  j["workflowId"] = v.workflow_id;
  j["workflowName"] = v.workflow_name;
  j["workflowRunId"] = v.workflow_run_id;
  j["projectId"] = v.project_id;
  j["projectName"] = v.project_name;
  j["projectVersionId"] = v.project_version_id;
  j["projectVersionName"] = v.project_version_name;
  j["createdAt"] = v.created_at;
  j["latestInProject"] = v.latest_in_project;
  j["latestInProjectVersion"] = v.latest_in_project_version;
  j["uploadedToCas"] = v.uploaded_to_cas;
  return j;
}

base::Json ToJson(const PaginationMeta& v) {
  base::Json j = base::Json::object();
  if (!v.next_cursor.empty()) j["nextCursor"] = v.next_cursor;
  return j;
}

base::Json ToJson(const EvidenceListResult& v) {
  base::Json j = {{"data", detail::ListJson(v.data)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

EvidenceItem EvidenceItemOf(const pb::EvidenceListItem& e) {
  EvidenceItem out;
  out.id = e.id();
  out.name = e.name();
  out.digest = e.digest();
  out.kind = e.kind();
  out.subject_name = e.subject_name();
  out.subject_version = e.subject_version();
  out.annotations.insert(e.annotations().begin(), e.annotations().end());
  out.organization_id = e.organization_id();
  out.organization_name = e.organization_name();
  out.workflow_id = e.workflow_id();
  out.workflow_name = e.workflow_name();
  out.workflow_run_id = e.workflow_run_id();
  out.project_id = e.project_id();
  out.project_name = e.project_name();
  out.project_version_id = e.project_version_id();
  out.project_version_name = e.project_version_name();
  out.created_at = e.has_created_at() ? ToTimestamp(&e.created_at()) : "";
  out.latest_in_project = e.latest_in_project();
  out.latest_in_project_version = e.latest_in_project_version();
  out.uploaded_to_cas = e.has_uploaded_to_cas() && e.uploaded_to_cas();
  return out;
}

base::Result<EvidenceListResult> EvidenceList::Run(const base::Context& ctx,
                                                   const std::string& cursor, int32_t limit) const {
  auto client = TRY_WRAP("create client", cfg_.GetEvidenceClient());
  pb::EvidenceServiceListRequest req;
  req.mutable_pagination()->set_cursor(cursor);
  req.mutable_pagination()->set_limit(limit);
  req.set_project_name(opts_.project_name);
  if (!opts_.project_version.empty()) req.set_project_version_name(opts_.project_version);
  if (opts_.project_version_latest) req.set_project_version_latest(true);
  if (!opts_.product_id.empty()) req.set_product_id(opts_.product_id);
  if (!opts_.product_version_id.empty()) req.set_product_version_id(opts_.product_version_id);
  for (auto k : opts_.kinds) req.add_kind(k);
  for (const auto& w : opts_.workflows) req.add_workflow_name(w);
  if (!opts_.search.empty()) req.set_search(opts_.search);
  for (const auto& a : opts_.annotations) req.add_annotation(a);
  if (!opts_.created_after.empty()) req.set_created_after(opts_.created_after);
  if (opts_.latest) req.set_latest(true);
  if (opts_.hide_attestation) req.set_hide_attestation(true);
  auto resp = TRY_WRAP("list evidence", client->List(ctx, req));
  EvidenceListResult out;
  for (const auto& e : resp.results()) out.data.push_back(EvidenceItemOf(e));
  if (resp.has_pagination() && !resp.pagination().next_cursor().empty())
    out.pagination = PaginationMeta{resp.pagination().next_cursor()};
  return out;
}

}  // namespace qb::platform
