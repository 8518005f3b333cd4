#include "platformapi/workflow_templates_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class workflowTemplateServiceClientImpl final : public WorkflowTemplateServiceClient {
 public:
  workflowTemplateServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                    std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, WorkflowTemplateServiceTable(), std::move(options)) {}

  base::Result<pb::WorkflowTemplateServiceListResponse> List(
      const base::Context& ctx, const pb::WorkflowTemplateServiceListRequest& req) const override {
    return m_.Call<pb::WorkflowTemplateServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::WorkflowTemplateServiceDescribeResponse> Describe(
      const base::Context& ctx,
      const pb::WorkflowTemplateServiceDescribeRequest& req) const override {
    return m_.Call<pb::WorkflowTemplateServiceDescribeResponse>(1, ctx, req);
  }
  base::Result<pb::WorkflowTemplateServiceApplyResponse> Apply(
      const base::Context& ctx, const pb::WorkflowTemplateServiceApplyRequest& req) const override {
    return m_.Call<pb::WorkflowTemplateServiceApplyResponse>(2, ctx, req);
  }
  base::Result<pb::WorkflowTemplateServiceDeleteResponse> Delete(
      const base::Context& ctx,
      const pb::WorkflowTemplateServiceDeleteRequest& req) const override {
    return m_.Call<pb::WorkflowTemplateServiceDeleteResponse>(3, ctx, req);
  }
  base::Result<pb::WorkflowTemplateServiceDeleteContractResponse> DeleteContract(
      const base::Context& ctx,
      const pb::WorkflowTemplateServiceDeleteContractRequest& req) const override {
    return m_.Call<pb::WorkflowTemplateServiceDeleteContractResponse>(4, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& WorkflowTemplateServiceTable() {
  static const ServiceTable kTable{
      .name = "WorkflowTemplateService",
      .file = [] { return pb::WorkflowTemplateServiceListRequest::descriptor()->file(); },
      .methods = {"List", "Describe", "Apply", "Delete", "DeleteContract"}};
  return kTable;
}

std::unique_ptr<WorkflowTemplateServiceClient> NewWorkflowTemplateServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<workflowTemplateServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
