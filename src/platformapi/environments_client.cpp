#include "platformapi/environments_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class environmentsServiceClientImpl final : public EnvironmentsServiceClient {
 public:
  environmentsServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, EnvironmentsServiceTable(), std::move(options)) {}

  base::Result<pb::EnvironmentsServiceCreateResponse> Create(
      const base::Context& ctx, const pb::EnvironmentsServiceCreateRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceCreateResponse>(0, ctx, req);
  }
  base::Result<pb::EnvironmentsServiceListResponse> List(
      const base::Context& ctx, const pb::EnvironmentsServiceListRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceListResponse>(1, ctx, req);
  }
  base::Result<pb::EnvironmentsServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::EnvironmentsServiceUpdateRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceUpdateResponse>(2, ctx, req);
  }
  base::Result<pb::EnvironmentsServiceDescribeResponse> Describe(
      const base::Context& ctx, const pb::EnvironmentsServiceDescribeRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceDescribeResponse>(3, ctx, req);
  }
  base::Result<pb::EnvironmentsServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::EnvironmentsServiceDeleteRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceDeleteResponse>(4, ctx, req);
  }
  base::Result<pb::EnvironmentsServiceRecordDeploymentResponse> RecordDeployment(
      const base::Context& ctx,
      const pb::EnvironmentsServiceRecordDeploymentRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceRecordDeploymentResponse>(5, ctx, req);
  }
  base::Result<pb::EnvironmentsServiceListDeploymentRecordsResponse> ListDeploymentRecords(
      const base::Context& ctx,
      const pb::EnvironmentsServiceListDeploymentRecordsRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceListDeploymentRecordsResponse>(6, ctx, req);
  }
  base::Result<pb::EnvironmentsServiceListDeploymentNamesResponse> ListDeploymentNames(
      const base::Context& ctx,
      const pb::EnvironmentsServiceListDeploymentNamesRequest& req) const override {
    return m_.Call<pb::EnvironmentsServiceListDeploymentNamesResponse>(7, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& EnvironmentsServiceTable() {
  static const ServiceTable kTable{
      .name = "EnvironmentsService",
      .file = [] { return pb::EnvironmentsServiceCreateRequest::descriptor()->file(); },
      .methods = {"Create", "List", "Update", "Describe", "Delete", "RecordDeployment",
                  "ListDeploymentRecords", "ListDeploymentNames"}};
  return kTable;
}

std::unique_ptr<EnvironmentsServiceClient> NewEnvironmentsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<environmentsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
