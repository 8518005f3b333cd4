/*
 * Forwards typed compliance requests to one RPC service, with no logic of its own beyond choosing
 * the procedure. Each override passes its context, its request and a fixed number on, and the
 * number is the position of the procedure's name in the list held by ComplianceServiceTable(). The
 * factory at the end builds the class and hands it out as the abstract interface. The numbers, the
 * list and the schema's method order have to agree, and the compiler compares none of them, so a
 * new procedure means touching the interface, the class and the table together.
 */
#include "platformapi/compliance_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

// Sits in an unnamed namespace, so code elsewhere can reach it only through
// NewComplianceServiceClient and the abstract base. It holds a single member and every override is
// const, so a call goes through a const client without changing which server or options it was
// built with.
class complianceServiceClientImpl final : public ComplianceServiceClient {
 public:
  // The table is passed in here, before its definition further down, which works because the
  // header declares ComplianceServiceTable(). The options vector is taken by value and moved on,
  // so a caller that moves its own vector in pays for no copy of the elements.
  complianceServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                              std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, ComplianceServiceTable(), std::move(options)) {}

  base::Result<pb::GetFrameworkComplianceResponse> GetFrameworkCompliance(
      const base::Context& ctx, const pb::GetFrameworkComplianceRequest& req) const override {
    // 0 selects the first name in the table, "GetFrameworkCompliance". The template argument names
    // the reply type and is written by hand, so it must be the type the schema gives for that same
    // procedure; the number and the type are not checked against each other at compile time.
    return m_.Call<pb::GetFrameworkComplianceResponse>(0, ctx, req);
  }
  base::Result<pb::GetProductFrameworkComplianceResponse> GetProductFrameworkCompliance(
      const base::Context& ctx,
      const pb::GetProductFrameworkComplianceRequest& req) const override {
    return m_.Call<pb::GetProductFrameworkComplianceResponse>(1, ctx, req);
  }
  base::Result<pb::GetEvaluationsForWorkflowResponse> GetEvaluationsForWorkflow(
      const base::Context& ctx, const pb::GetEvaluationsForWorkflowRequest& req) const override {
    return m_.Call<pb::GetEvaluationsForWorkflowResponse>(2, ctx, req);
  }
  base::Result<pb::ListPolicyEvaluationViolationsResponse> ListPolicyEvaluationViolations(
      const base::Context& ctx,
      const pb::ListPolicyEvaluationViolationsRequest& req) const override {
    return m_.Call<pb::ListPolicyEvaluationViolationsResponse>(3, ctx, req);
  }
  base::Result<pb::ListPolicyEvaluationsForRunResponse> ListPolicyEvaluationsForRun(
      const base::Context& ctx, const pb::ListPolicyEvaluationsForRunRequest& req) const override {
    return m_.Call<pb::ListPolicyEvaluationsForRunResponse>(4, ctx, req);
  }
  base::Result<pb::GetEvaluationsTimelineResponse> GetEvaluationsTimeline(
      const base::Context& ctx, const pb::GetEvaluationsTimelineRequest& req) const override {
    return m_.Call<pb::GetEvaluationsTimelineResponse>(5, ctx, req);
  }
  base::Result<pb::GetProductEvaluationsTimelineResponse> GetProductEvaluationsTimeline(
      const base::Context& ctx,
      const pb::GetProductEvaluationsTimelineRequest& req) const override {
    return m_.Call<pb::GetProductEvaluationsTimelineResponse>(6, ctx, req);
  }
  base::Result<pb::SubmitManualEvidenceResponse> SubmitManualEvidence(
      const base::Context& ctx, const pb::SubmitManualEvidenceRequest& req) const override {
    // Traced through the table: entry 7, counting from 0, is "SubmitManualEvidence", so the
    // request goes to /backend.v1.ComplianceService/SubmitManualEvidence under the base URL.
    return m_.Call<pb::SubmitManualEvidenceResponse>(7, ctx, req);
  }
  // The reply type is the well-known Empty message, so a successful result carries no data and the
  // caller learns only that the call did not fail.
  base::Result<google::protobuf::Empty> DeleteManualEvidence(
      const base::Context& ctx, const pb::DeleteManualEvidenceRequest& req) const override {
    return m_.Call<google::protobuf::Empty>(8, ctx, req);
  }
  base::Result<google::protobuf::Empty> ResetRequirementEvaluations(
      const base::Context& ctx, const pb::ResetRequirementEvaluationsRequest& req) const override {
    return m_.Call<google::protobuf::Empty>(9, ctx, req);
  }
  base::Result<google::protobuf::Empty> UpgradeRequirement(
      const base::Context& ctx, const pb::UpgradeRequirementRequest& req) const override {
    return m_.Call<google::protobuf::Empty>(10, ctx, req);
  }
  base::Result<pb::OverrideRequirementEvaluationResponse> OverrideRequirementEvaluation(
      const base::Context& ctx,
      const pb::OverrideRequirementEvaluationRequest& req) const override {
    return m_.Call<pb::OverrideRequirementEvaluationResponse>(11, ctx, req);
  }
  base::Result<google::protobuf::Empty> RemoveOverride(
      const base::Context& ctx, const pb::RemoveOverrideRequest& req) const override {
    return m_.Call<google::protobuf::Empty>(12, ctx, req);
  }
  base::Result<pb::PreviewMatchingContractsByProjectResponse> PreviewMatchingContractsByProject(
      const base::Context& ctx,
      const pb::PreviewMatchingContractsByProjectRequest& req) const override {
    return m_.Call<pb::PreviewMatchingContractsByProjectResponse>(13, ctx, req);
  }
  base::Result<pb::SetOverrideStatusResponse> SetOverrideStatus(
      const base::Context& ctx, const pb::SetOverrideStatusRequest& req) const override {
    return m_.Call<pb::SetOverrideStatusResponse>(14, ctx, req);
  }
  base::Result<pb::AddOverrideEvidenceResponse> AddOverrideEvidence(
      const base::Context& ctx, const pb::AddOverrideEvidenceRequest& req) const override {
    return m_.Call<pb::AddOverrideEvidenceResponse>(15, ctx, req);
  }
  base::Result<google::protobuf::Empty> RemoveOverrideEvidence(
      const base::Context& ctx, const pb::RemoveOverrideEvidenceRequest& req) const override {
    // 16 must not be confused with the 12 of RemoveOverride. Both procedures answer with Empty, so
    // a swapped number would still compile and the reply type would not give the mistake away.
    return m_.Call<google::protobuf::Empty>(16, ctx, req);
  }
  base::Result<pb::GetOverrideResponse> GetOverride(
      const base::Context& ctx, const pb::GetOverrideRequest& req) const override {
    return m_.Call<pb::GetOverrideResponse>(17, ctx, req);
  }
  base::Result<pb::UpdateManualEvidenceApprovalStatusResponse> UpdateManualEvidenceApprovalStatus(
      const base::Context& ctx,
      const pb::UpdateManualEvidenceApprovalStatusRequest& req) const override {
    return m_.Call<pb::UpdateManualEvidenceApprovalStatusResponse>(18, ctx, req);
  }
  base::Result<pb::RunManualEvidenceAssessmentResponse> RunManualEvidenceAssessment(
      const base::Context& ctx, const pb::RunManualEvidenceAssessmentRequest& req) const override {
    return m_.Call<pb::RunManualEvidenceAssessmentResponse>(19, ctx, req);
  }
  base::Result<pb::GetProductComplianceSummaryResponse> GetProductComplianceSummary(
      const base::Context& ctx, const pb::GetProductComplianceSummaryRequest& req) const override {
    return m_.Call<pb::GetProductComplianceSummaryResponse>(20, ctx, req);
  }
  base::Result<pb::GetProductRequirementComplianceDetailResponse>
  GetProductRequirementComplianceDetail(
      const base::Context& ctx,
      const pb::GetProductRequirementComplianceDetailRequest& req) const override {
    // 21 is the last valid position, as the table has 22 names. A procedure added at the end of
    // the service would take 22, together with a new last name in the list.
    return m_.Call<pb::GetProductRequirementComplianceDetailResponse>(21, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

// Shared by the client above and by the test that compares the names with the service descriptor,
// so both work from one list.
const ServiceTable& ComplianceServiceTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for clients of any lifetime; the language makes this first initialization happen once even
  // when threads race for it. The file entry is a function rather than a pointer, so the
  // descriptor is looked up when someone calls it and not while the table is built. Inserting a
  // name in the middle of the list shifts all later positions and would send the numbered calls
  // above to the wrong procedures.
  static const ServiceTable kTable{
      .name = "ComplianceService",
      .file = [] { return pb::GetFrameworkComplianceRequest::descriptor()->file(); },
      .methods = {"GetFrameworkCompliance",
                  "GetProductFrameworkCompliance",
                  "GetEvaluationsForWorkflow",
                  "ListPolicyEvaluationViolations",
                  "ListPolicyEvaluationsForRun",
                  "GetEvaluationsTimeline",
                  "GetProductEvaluationsTimeline",
                  "SubmitManualEvidence",
                  "DeleteManualEvidence",
                  "ResetRequirementEvaluations",
                  "UpgradeRequirement",
                  "OverrideRequirementEvaluation",
                  "RemoveOverride",
                  "PreviewMatchingContractsByProject",
                  "SetOverrideStatus",
                  "AddOverrideEvidence",
                  "RemoveOverrideEvidence",
                  "GetOverride",
                  "UpdateManualEvidenceApprovalStatus",
                  "RunManualEvidenceAssessment",
                  "GetProductComplianceSummary",
                  "GetProductRequirementComplianceDetail"}};
  return kTable;
}

std::unique_ptr<ComplianceServiceClient> NewComplianceServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  // Ownership passes to the caller; the concrete type is converted to the base here, and the
  // virtual destructor of the base makes deleting through it correct.
  return std::make_unique<complianceServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
