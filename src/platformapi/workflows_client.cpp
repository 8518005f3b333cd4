#include "platformapi/workflows_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class workflowServiceClientImpl final : public WorkflowServiceClient {
 public:
  workflowServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                            std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, WorkflowServiceTable(), std::move(options)) {}

  base::Result<pb::DescribeWorkflowsResponse> DescribeWorkflows(
      const base::Context& ctx, const pb::DescribeWorkflowsRequest& req) const override {
    return m_.Call<pb::DescribeWorkflowsResponse>(0, ctx, req);
  }
  base::Result<pb::ListWorkflowIDsResponse> ListWorkflowIDs(
      const base::Context& ctx, const pb::ListWorkflowIDsRequest& req) const override {
    return m_.Call<pb::ListWorkflowIDsResponse>(1, ctx, req);
  }
  base::Result<pb::ChangeProjectResponse> ChangeProject(
      const base::Context& ctx, const pb::ChangeProjectRequest& req) const override {
    return m_.Call<pb::ChangeProjectResponse>(2, ctx, req);
  }
  base::Result<pb::UpdateWorkflowOnboardingResponse> UpdateWorkflowOnboarding(
      const base::Context& ctx, const pb::UpdateWorkflowOnboardingRequest& req) const override {
    return m_.Call<pb::UpdateWorkflowOnboardingResponse>(3, ctx, req);
  }
  base::Result<pb::WorkflowServiceCreateFromTemplateResponse> CreateFromTemplate(
      const base::Context& ctx,
      const pb::WorkflowServiceCreateFromTemplateRequest& req) const override {
    return m_.Call<pb::WorkflowServiceCreateFromTemplateResponse>(4, ctx, req);
  }
  base::Result<pb::GetPullRequestForRunResponse> GetPullRequestForRun(
      const base::Context& ctx, const pb::GetPullRequestForRunRequest& req) const override {
    return m_.Call<pb::GetPullRequestForRunResponse>(5, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& WorkflowServiceTable() {
  static const ServiceTable kTable{
      .name = "WorkflowService",
      .file = [] { return pb::DescribeWorkflowsRequest::descriptor()->file(); },
      .methods = {"DescribeWorkflows", "ListWorkflowIDs", "ChangeProject",
                  "UpdateWorkflowOnboarding", "CreateFromTemplate", "GetPullRequestForRun"}};
  return kTable;
}

std::unique_ptr<WorkflowServiceClient> NewWorkflowServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<workflowServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
