#include "platformapi/instance_api_token_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class instanceAPITokenServiceClientImpl final : public InstanceAPITokenServiceClient {
 public:
  instanceAPITokenServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                    std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, InstanceAPITokenServiceTable(), std::move(options)) {}

  base::Result<pb::InstanceAPITokenServiceCreateResponse> Create(
      const base::Context& ctx,
      const pb::InstanceAPITokenServiceCreateRequest& req) const override {
    return m_.Call<pb::InstanceAPITokenServiceCreateResponse>(0, ctx, req);
  }
  base::Result<pb::InstanceAPITokenServiceListResponse> List(
      const base::Context& ctx, const pb::InstanceAPITokenServiceListRequest& req) const override {
    return m_.Call<pb::InstanceAPITokenServiceListResponse>(1, ctx, req);
  }
  base::Result<pb::InstanceAPITokenServiceRevokeResponse> Revoke(
      const base::Context& ctx,
      const pb::InstanceAPITokenServiceRevokeRequest& req) const override {
    return m_.Call<pb::InstanceAPITokenServiceRevokeResponse>(2, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& InstanceAPITokenServiceTable() {
  static const ServiceTable kTable{
      .name = "InstanceAPITokenService",
      .file = [] { return pb::InstanceAPITokenServiceCreateRequest::descriptor()->file(); },
      .methods = {"Create", "List", "Revoke"}};
  return kTable;
}

std::unique_ptr<InstanceAPITokenServiceClient> NewInstanceAPITokenServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<instanceAPITokenServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
