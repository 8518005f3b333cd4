// The client of the workflow templates service (backend.v1.WorkflowTemplateService):
// templates and the guarded deletion of contracts.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto templates = platformapi::NewWorkflowTemplateServiceClient(http, base_url, options);
//   auto r = templates->List(ctx, {});  // r->templates()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/workflow_templates.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class WorkflowTemplateServiceClient {
 public:
  virtual ~WorkflowTemplateServiceClient() = default;
  virtual base::Result<backend::v1::WorkflowTemplateServiceListResponse> List(
      const base::Context& ctx,
      const backend::v1::WorkflowTemplateServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::WorkflowTemplateServiceDescribeResponse> Describe(
      const base::Context& ctx,
      const backend::v1::WorkflowTemplateServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::WorkflowTemplateServiceApplyResponse> Apply(
      const base::Context& ctx,
      const backend::v1::WorkflowTemplateServiceApplyRequest& req) const = 0;
  virtual base::Result<backend::v1::WorkflowTemplateServiceDeleteResponse> Delete(
      const base::Context& ctx,
      const backend::v1::WorkflowTemplateServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::WorkflowTemplateServiceDeleteContractResponse> DeleteContract(
      const base::Context& ctx,
      const backend::v1::WorkflowTemplateServiceDeleteContractRequest& req) const = 0;
};

const ServiceTable& WorkflowTemplateServiceTable();

std::unique_ptr<WorkflowTemplateServiceClient> NewWorkflowTemplateServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
