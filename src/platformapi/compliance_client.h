// The client of the platform's compliance service (backend.v1.ComplianceService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto cs = platformapi::NewComplianceServiceClient(http, base_url, options);
//   auto r = cs->GetFrameworkCompliance(ctx, req);  // r->evaluations()
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/compliance.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

// Abstract so that callers can depend on the calls alone and a test can put another implementation
// in its place. Each method takes the request by const reference, is const itself, and reports
// failure in the returned Result instead of a separate output, so check the Result before reading
// the reply.
class ComplianceServiceClient {
 public:
  // Virtual because the factory returns the implementation as a unique_ptr to this class, which
  // deletes it through the base pointer.
  virtual ~ComplianceServiceClient() = default;
  // The request rules accept one way of naming the project version: an id together with a project
  // name and version name is refused under project_version_identification.
  virtual base::Result<backend::v1::GetFrameworkComplianceResponse> GetFrameworkCompliance(
      const base::Context& ctx, const backend::v1::GetFrameworkComplianceRequest& req) const = 0;
  virtual base::Result<backend::v1::GetProductFrameworkComplianceResponse>
  GetProductFrameworkCompliance(
      const base::Context& ctx,
      const backend::v1::GetProductFrameworkComplianceRequest& req) const = 0;
  virtual base::Result<backend::v1::GetEvaluationsForWorkflowResponse> GetEvaluationsForWorkflow(
      const base::Context& ctx, const backend::v1::GetEvaluationsForWorkflowRequest& req) const = 0;
  virtual base::Result<backend::v1::ListPolicyEvaluationViolationsResponse>
  ListPolicyEvaluationViolations(
      const base::Context& ctx,
      const backend::v1::ListPolicyEvaluationViolationsRequest& req) const = 0;
  virtual base::Result<backend::v1::ListPolicyEvaluationsForRunResponse>
  ListPolicyEvaluationsForRun(const base::Context& ctx,
                              const backend::v1::ListPolicyEvaluationsForRunRequest& req) const = 0;
  virtual base::Result<backend::v1::GetEvaluationsTimelineResponse> GetEvaluationsTimeline(
      const base::Context& ctx, const backend::v1::GetEvaluationsTimelineRequest& req) const = 0;
  virtual base::Result<backend::v1::GetProductEvaluationsTimelineResponse>
  GetProductEvaluationsTimeline(
      const base::Context& ctx,
      const backend::v1::GetProductEvaluationsTimelineRequest& req) const = 0;
  // The request needs a product_version_id or a project_version_id, and an empty string does not
  // count as one. The optional url must be a full URI: "report.pdf" is refused, and so is an empty
  // url that is set.
  virtual base::Result<backend::v1::SubmitManualEvidenceResponse> SubmitManualEvidence(
      const base::Context& ctx, const backend::v1::SubmitManualEvidenceRequest& req) const = 0;
  // Success returns an Empty message, so there is nothing to read from it; the outcome is in
  // whether the Result holds an error.
  virtual base::Result<google::protobuf::Empty> DeleteManualEvidence(
      const base::Context& ctx, const backend::v1::DeleteManualEvidenceRequest& req) const = 0;
  // Unlike the rule on naming a version by id and by names at once, a project version id and a
  // product version id may both be set here.
  virtual base::Result<google::protobuf::Empty> ResetRequirementEvaluations(
      const base::Context& ctx,
      const backend::v1::ResetRequirementEvaluationsRequest& req) const = 0;
  virtual base::Result<google::protobuf::Empty> UpgradeRequirement(
      const base::Context& ctx, const backend::v1::UpgradeRequirementRequest& req) const = 0;
  virtual base::Result<backend::v1::OverrideRequirementEvaluationResponse>
  OverrideRequirementEvaluation(
      const base::Context& ctx,
      const backend::v1::OverrideRequirementEvaluationRequest& req) const = 0;
  virtual base::Result<google::protobuf::Empty> RemoveOverride(
      const base::Context& ctx, const backend::v1::RemoveOverrideRequest& req) const = 0;
  virtual base::Result<backend::v1::PreviewMatchingContractsByProjectResponse>
  PreviewMatchingContractsByProject(
      const base::Context& ctx,
      const backend::v1::PreviewMatchingContractsByProjectRequest& req) const = 0;
  // The status is a string limited by a rule to a fixed set of values; "passed", for example, is
  // refused with string.in.
  virtual base::Result<backend::v1::SetOverrideStatusResponse> SetOverrideStatus(
      const base::Context& ctx, const backend::v1::SetOverrideStatusRequest& req) const = 0;
  virtual base::Result<backend::v1::AddOverrideEvidenceResponse> AddOverrideEvidence(
      const base::Context& ctx, const backend::v1::AddOverrideEvidenceRequest& req) const = 0;
  virtual base::Result<google::protobuf::Empty> RemoveOverrideEvidence(
      const base::Context& ctx, const backend::v1::RemoveOverrideEvidenceRequest& req) const = 0;
  virtual base::Result<backend::v1::GetOverrideResponse> GetOverride(
      const base::Context& ctx, const backend::v1::GetOverrideRequest& req) const = 0;
  virtual base::Result<backend::v1::UpdateManualEvidenceApprovalStatusResponse>
  UpdateManualEvidenceApprovalStatus(
      const base::Context& ctx,
      const backend::v1::UpdateManualEvidenceApprovalStatusRequest& req) const = 0;
  virtual base::Result<backend::v1::RunManualEvidenceAssessmentResponse>
  RunManualEvidenceAssessment(const base::Context& ctx,
                              const backend::v1::RunManualEvidenceAssessmentRequest& req) const = 0;
  virtual base::Result<backend::v1::GetProductComplianceSummaryResponse>
  GetProductComplianceSummary(const base::Context& ctx,
                              const backend::v1::GetProductComplianceSummaryRequest& req) const = 0;
  virtual base::Result<backend::v1::GetProductRequirementComplianceDetailResponse>
  GetProductRequirementComplianceDetail(
      const base::Context& ctx,
      const backend::v1::GetProductRequirementComplianceDetailRequest& req) const = 0;
};

// The names in the list stand in the service's declared order, and the implementation addresses
// them by position. The reference points to a static object, so it can be kept for the rest of the
// program.
const ServiceTable& ComplianceServiceTable();

// The caller owns the returned client. Leaving out the options gives an empty list. A request that
// breaks a rule is not rejected here or at construction; the error comes back from the call
// itself.
std::unique_ptr<ComplianceServiceClient> NewComplianceServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
