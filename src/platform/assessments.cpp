#include "platform/assessments.h"

#include "base/gotext.h"
#include "platform/findings.h"

namespace qb::platform {

namespace pb = backend::v1;
using detail::EnumWord;

namespace {

const EnumWord<pb::AssessmentStatus> kAssessmentStatuses[] = {
    {"not-affected", pb::ASSESSMENT_STATUS_NOT_AFFECTED},
    {"affected", pb::ASSESSMENT_STATUS_AFFECTED},
    {"under-investigation", pb::ASSESSMENT_STATUS_UNDER_INVESTIGATION},
    {"fixed", pb::ASSESSMENT_STATUS_FIXED},
};
const EnumWord<pb::AssessmentScope> kAssessmentScopes[] = {
    {"project", pb::ASSESSMENT_SCOPE_PROJECT},
    {"project-version", pb::ASSESSMENT_SCOPE_PROJECT_VERSION},
};
const EnumWord<pb::AssessmentJustificationCode> kAssessmentJustifications[] = {
    {"component-not-present", pb::ASSESSMENT_JUSTIFICATION_CODE_COMPONENT_NOT_PRESENT},
    {"vulnerable-code-not-present", pb::ASSESSMENT_JUSTIFICATION_CODE_VULNERABLE_CODE_NOT_PRESENT},
    {"vulnerable-code-cannot-be-controlled",
     pb::ASSESSMENT_JUSTIFICATION_CODE_VULNERABLE_CODE_CANNOT_BE_CONTROLLED_BY_ADVERSARY},
    {"vulnerable-code-not-in-execute-path",
     pb::ASSESSMENT_JUSTIFICATION_CODE_VULNERABLE_CODE_NOT_IN_EXECUTE_PATH},
    {"inline-mitigations-already-exist",
     pb::ASSESSMENT_JUSTIFICATION_CODE_INLINE_MITIGATIONS_ALREADY_EXIST},
};

}  // namespace

base::Result<pb::AssessmentStatus> ParseAssessmentStatus(const std::string& s) {
  return detail::ParseEnumWord(kAssessmentStatuses, s, "status",
                               "not-affected, affected, under-investigation, fixed");
}
base::Result<pb::AssessmentScope> ParseAssessmentScope(const std::string& s) {
  return detail::ParseEnumWord(kAssessmentScopes, s, "scope", "project, project-version");
}
base::Result<pb::AssessmentJustificationCode> ParseAssessmentJustification(const std::string& s) {
  return detail::ParseEnumWord(
      kAssessmentJustifications, s, "justification",
      "component-not-present, vulnerable-code-not-present, vulnerable-code-cannot-be-controlled, "
      "vulnerable-code-not-in-execute-path, inline-mitigations-already-exist");
}
std::string AssessmentStatusText(int v) { return detail::EnumWordText(kAssessmentStatuses, v); }
std::string AssessmentScopeText(int v) { return detail::EnumWordText(kAssessmentScopes, v); }
std::string AssessmentJustificationText(int v) {
  return detail::EnumWordText(kAssessmentJustifications, v);
}

std::string AssessmentCreatorText(const pb::AssessmentItem& a) {
  if (!a.has_created_by()) return "system";
  const pb::AssessmentCreator& c = a.created_by();
  switch (c.type()) {
    case pb::ASSESSMENT_CREATOR_TYPE_USER:
      if (!c.has_user()) return "user";
      return !c.user().email().empty() ? c.user().email() : c.user().id();
    case pb::ASSESSMENT_CREATOR_TYPE_AI_ASSISTED:
      return c.has_ai_agent() && !c.ai_agent().name().empty() ? c.ai_agent().name() : "ai-assisted";
    case pb::ASSESSMENT_CREATOR_TYPE_API_TOKEN:
      return c.has_api_token() && !c.api_token().id().empty() ? "api-token:" + c.api_token().id()
                                                              : "api-token";
    default:
      return "system";
  }
}

base::Json ToJson(const AssessmentResultItem& v) {
  base::Json j = {{"id", v.id}, {"externalId", v.external_id}, {"status", v.status}};
  detail::PutText(j, "justificationCode", v.justification_code);
  detail::PutText(j, "note", v.note);
  j["scope"] = v.scope;
  detail::PutText(j, "projectId", v.project_id);
  detail::PutText(j, "projectVersionId", v.project_version_id);
  detail::PutStrings(j, "products", v.products);
  detail::PutText(j, "severity", v.severity);
  detail::PutText(j, "createdBy", v.created_by);
  detail::PutText(j, "createdAt", v.created_at);
  detail::PutText(j, "updatedAt", v.updated_at);
  return j;
}

base::Json ToJson(const FindingAssessmentCreateResult& v) {
  return {{"assessment", ToJson(v.assessment)}};
}

base::Json ToJson(const FindingAssessmentListResult& v) {
  base::Json j = {{"assessments", detail::ListJson(v.assessments)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

AssessmentResultItem AssessmentResultItemOf(const pb::AssessmentItem& a) {
  AssessmentResultItem out;
  out.id = a.id();
  out.external_id = a.external_id();
  out.status = AssessmentStatusText(a.status());
  out.justification_code = AssessmentJustificationText(a.justification_code());
  out.note = a.note();
  out.scope = AssessmentScopeText(a.scope());
  if (a.has_project_id()) out.project_id = a.project_id();
  if (a.has_project_version_id()) out.project_version_id = a.project_version_id();
  for (const auto& p : a.products()) out.products.push_back(p.purl_glob());
  out.severity = FindingSeverityText(a.severity());
  out.created_by = AssessmentCreatorText(a);
  out.created_at = a.has_created_at() ? ToTimestamp(&a.created_at()) : "";
  out.updated_at = a.has_updated_at() ? ToTimestamp(&a.updated_at()) : "";
  return out;
}

base::Result<FindingAssessmentCreateResult> FindingAssessmentCreate::Run(
    const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetAssessmentsClient());
  pb::AssessmentStatus status = TRY(ParseAssessmentStatus(opts_.status));
  pb::AssessmentServiceCreateRequest req;
  req.set_external_id(opts_.external_id);
  req.set_project_name(opts_.project_name);
  req.set_status(status);
  req.set_note(opts_.note);
  if (!opts_.project_version_name.empty()) req.set_project_version_name(opts_.project_version_name);
  if (status == pb::ASSESSMENT_STATUS_NOT_AFFECTED && opts_.justification.empty())
    return base::Fail("--justification is required when --status=not-affected");
  if (!opts_.justification.empty())
    req.set_justification_code(TRY(ParseAssessmentJustification(opts_.justification)));
  for (const auto& p : opts_.products) req.add_products()->set_purl_glob(p);
  auto resp = TRY_WRAP("create assessment", client->Create(ctx, req));
  return FindingAssessmentCreateResult{AssessmentResultItemOf(resp.result())};
}

base::Result<FindingAssessmentListResult> FindingAssessmentList::Run(const base::Context& ctx,
                                                                     int32_t page,
                                                                     int32_t page_size) const {
  auto client = TRY_WRAP("create client", cfg_.GetAssessmentsClient());
  pb::AssessmentServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  if (!opts_.project_name.empty()) req.set_project_name(opts_.project_name);
  if (!opts_.project_version_name.empty()) req.set_project_version_name(opts_.project_version_name);
  if (!opts_.external_id.empty()) req.set_external_id(opts_.external_id);
  if (!opts_.finding_id.empty()) req.set_finding_id(opts_.finding_id);
  for (const auto& s : opts_.statuses) req.add_statuses(TRY(ParseAssessmentStatus(s)));
  if (!opts_.scope.empty()) req.set_scope(TRY(ParseAssessmentScope(opts_.scope)));
  auto resp = TRY_WRAP("list assessments", client->List(ctx, req));
  FindingAssessmentListResult out;
  for (const auto& a : resp.results()) out.assessments.push_back(AssessmentResultItemOf(a));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

}  // namespace qb::platform
