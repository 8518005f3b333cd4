#include "platformapi/requirements_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class requirementsServiceClientImpl final : public RequirementsServiceClient {
 public:
  requirementsServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, RequirementsServiceTable(), std::move(options)) {}

  base::Result<pb::RequirementsServiceListResponse> List(
      const base::Context& ctx, const pb::RequirementsServiceListRequest& req) const override {
    return m_.Call<pb::RequirementsServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::RequirementsServiceCreateResponse> Create(
      const base::Context& ctx, const pb::RequirementsServiceCreateRequest& req) const override {
    return m_.Call<pb::RequirementsServiceCreateResponse>(1, ctx, req);
  }
  base::Result<pb::RequirementsServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::RequirementsServiceUpdateRequest& req) const override {
    return m_.Call<pb::RequirementsServiceUpdateResponse>(2, ctx, req);
  }
  base::Result<pb::RequirementsServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::RequirementsServiceDeleteRequest& req) const override {
    return m_.Call<pb::RequirementsServiceDeleteResponse>(3, ctx, req);
  }
  base::Result<pb::RequirementsServiceDescribeRequirementResponse> DescribeRequirement(
      const base::Context& ctx,
      const pb::RequirementsServiceDescribeRequirementRequest& req) const override {
    return m_.Call<pb::RequirementsServiceDescribeRequirementResponse>(4, ctx, req);
  }
  base::Result<pb::RequirementsServiceDescribeRequirementVersionResponse>
  DescribeRequirementVersion(
      const base::Context& ctx,
      const pb::RequirementsServiceDescribeRequirementVersionRequest& req) const override {
    return m_.Call<pb::RequirementsServiceDescribeRequirementVersionResponse>(5, ctx, req);
  }
  base::Result<pb::RequirementsServiceDuplicateRequirementResponse> DuplicateRequirement(
      const base::Context& ctx,
      const pb::RequirementsServiceDuplicateRequirementRequest& req) const override {
    return m_.Call<pb::RequirementsServiceDuplicateRequirementResponse>(6, ctx, req);
  }
  base::Result<pb::RequirementsServiceApplyResponse> Apply(
      const base::Context& ctx, const pb::RequirementsServiceApplyRequest& req) const override {
    return m_.Call<pb::RequirementsServiceApplyResponse>(7, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& RequirementsServiceTable() {
  static const ServiceTable kTable{
      .name = "RequirementsService",
      .file = [] { return pb::RequirementsServiceListRequest::descriptor()->file(); },
      .methods = {"List", "Create", "Update", "Delete", "DescribeRequirement",
                  "DescribeRequirementVersion", "DuplicateRequirement", "Apply"}};
  return kTable;
}

std::unique_ptr<RequirementsServiceClient> NewRequirementsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<requirementsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
