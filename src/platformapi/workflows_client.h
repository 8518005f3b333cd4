// The client of the platform's workflows service (backend.v1.WorkflowService), not
// the control plane's service of the same name.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto wf = platformapi::NewWorkflowServiceClient(http, base_url, options);
//   auto r = wf->DescribeWorkflows(ctx, req);  // r->results()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/workflows.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class WorkflowServiceClient {
 public:
  virtual ~WorkflowServiceClient() = default;
  virtual base::Result<backend::v1::DescribeWorkflowsResponse> DescribeWorkflows(
      const base::Context& ctx, const backend::v1::DescribeWorkflowsRequest& req) const = 0;
  virtual base::Result<backend::v1::ListWorkflowIDsResponse> ListWorkflowIDs(
      const base::Context& ctx, const backend::v1::ListWorkflowIDsRequest& req) const = 0;
  virtual base::Result<backend::v1::ChangeProjectResponse> ChangeProject(
      const base::Context& ctx, const backend::v1::ChangeProjectRequest& req) const = 0;
  virtual base::Result<backend::v1::UpdateWorkflowOnboardingResponse> UpdateWorkflowOnboarding(
      const base::Context& ctx, const backend::v1::UpdateWorkflowOnboardingRequest& req) const = 0;
  virtual base::Result<backend::v1::WorkflowServiceCreateFromTemplateResponse> CreateFromTemplate(
      const base::Context& ctx,
      const backend::v1::WorkflowServiceCreateFromTemplateRequest& req) const = 0;
  virtual base::Result<backend::v1::GetPullRequestForRunResponse> GetPullRequestForRun(
      const base::Context& ctx, const backend::v1::GetPullRequestForRunRequest& req) const = 0;
};

const ServiceTable& WorkflowServiceTable();

std::unique_ptr<WorkflowServiceClient> NewWorkflowServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
