#include "platformapi/logical_environments_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class logicalEnvironmentsServiceClientImpl final : public LogicalEnvironmentsServiceClient {
 public:
  logicalEnvironmentsServiceClientImpl(const connectproto::HttpClient& http,
                                       std::string_view base_url,
                                       std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, LogicalEnvironmentsServiceTable(), std::move(options)) {}

  base::Result<pb::LogicalEnvironmentsServiceCreateResponse> Create(
      const base::Context& ctx,
      const pb::LogicalEnvironmentsServiceCreateRequest& req) const override {
    return m_.Call<pb::LogicalEnvironmentsServiceCreateResponse>(0, ctx, req);
  }
  base::Result<pb::LogicalEnvironmentsServiceListResponse> List(
      const base::Context& ctx,
      const pb::LogicalEnvironmentsServiceListRequest& req) const override {
    return m_.Call<pb::LogicalEnvironmentsServiceListResponse>(1, ctx, req);
  }
  base::Result<pb::LogicalEnvironmentsServiceUpdateResponse> Update(
      const base::Context& ctx,
      const pb::LogicalEnvironmentsServiceUpdateRequest& req) const override {
    return m_.Call<pb::LogicalEnvironmentsServiceUpdateResponse>(2, ctx, req);
  }
  base::Result<pb::LogicalEnvironmentsServiceDescribeResponse> Describe(
      const base::Context& ctx,
      const pb::LogicalEnvironmentsServiceDescribeRequest& req) const override {
    return m_.Call<pb::LogicalEnvironmentsServiceDescribeResponse>(3, ctx, req);
  }
  base::Result<pb::LogicalEnvironmentsServiceDeleteResponse> Delete(
      const base::Context& ctx,
      const pb::LogicalEnvironmentsServiceDeleteRequest& req) const override {
    return m_.Call<pb::LogicalEnvironmentsServiceDeleteResponse>(4, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& LogicalEnvironmentsServiceTable() {
  static const ServiceTable kTable{
      .name = "LogicalEnvironmentsService",
      .file = [] { return pb::LogicalEnvironmentsServiceCreateRequest::descriptor()->file(); },
      .methods = {"Create", "List", "Update", "Describe", "Delete"}};
  return kTable;
}

std::unique_ptr<LogicalEnvironmentsServiceClient> NewLogicalEnvironmentsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<logicalEnvironmentsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
