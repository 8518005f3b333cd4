#include "platformapi/frameworks_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class frameworksServiceClientImpl final : public FrameworksServiceClient {
 public:
  frameworksServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                              std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, FrameworksServiceTable(), std::move(options)) {}

  base::Result<pb::FrameworksServiceListResponse> List(
      const base::Context& ctx, const pb::FrameworksServiceListRequest& req) const override {
    return m_.Call<pb::FrameworksServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::FrameworksServiceDescribeResponse> Describe(
      const base::Context& ctx, const pb::FrameworksServiceDescribeRequest& req) const override {
    return m_.Call<pb::FrameworksServiceDescribeResponse>(1, ctx, req);
  }
  base::Result<pb::FrameworksServiceCreateResponse> Create(
      const base::Context& ctx, const pb::FrameworksServiceCreateRequest& req) const override {
    return m_.Call<pb::FrameworksServiceCreateResponse>(2, ctx, req);
  }
  base::Result<pb::FrameworksServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::FrameworksServiceUpdateRequest& req) const override {
    return m_.Call<pb::FrameworksServiceUpdateResponse>(3, ctx, req);
  }
  base::Result<pb::FrameworksServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::FrameworksServiceDeleteRequest& req) const override {
    return m_.Call<pb::FrameworksServiceDeleteResponse>(4, ctx, req);
  }
  base::Result<pb::FrameworksServiceAttachRequirementsResponse> AttachRequirements(
      const base::Context& ctx,
      const pb::FrameworksServiceAttachRequirementsRequest& req) const override {
    return m_.Call<pb::FrameworksServiceAttachRequirementsResponse>(5, ctx, req);
  }
  base::Result<pb::FrameworksServiceDetachRequirementsResponse> DetachRequirements(
      const base::Context& ctx,
      const pb::FrameworksServiceDetachRequirementsRequest& req) const override {
    return m_.Call<pb::FrameworksServiceDetachRequirementsResponse>(6, ctx, req);
  }
  base::Result<pb::FrameworksServiceApplyResponse> Apply(
      const base::Context& ctx, const pb::FrameworksServiceApplyRequest& req) const override {
    return m_.Call<pb::FrameworksServiceApplyResponse>(7, ctx, req);
  }
  base::Result<pb::FrameworksServiceReorderRequirementsResponse> ReorderRequirements(
      const base::Context& ctx,
      const pb::FrameworksServiceReorderRequirementsRequest& req) const override {
    return m_.Call<pb::FrameworksServiceReorderRequirementsResponse>(8, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& FrameworksServiceTable() {
  static const ServiceTable kTable{
      .name = "FrameworksService",
      .file = [] { return pb::FrameworksServiceListRequest::descriptor()->file(); },
      .methods = {"List", "Describe", "Create", "Update", "Delete", "AttachRequirements",
                  "DetachRequirements", "Apply", "ReorderRequirements"}};
  return kTable;
}

std::unique_ptr<FrameworksServiceClient> NewFrameworksServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<frameworksServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
