#include "platformapi/product_api_token_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class productAPITokenServiceClientImpl final : public ProductAPITokenServiceClient {
 public:
  productAPITokenServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                   std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, ProductAPITokenServiceTable(), std::move(options)) {}

  base::Result<pb::ProductAPITokenServiceCreateResponse> Create(
      const base::Context& ctx, const pb::ProductAPITokenServiceCreateRequest& req) const override {
    return m_.Call<pb::ProductAPITokenServiceCreateResponse>(0, ctx, req);
  }
  base::Result<pb::ProductAPITokenServiceListResponse> List(
      const base::Context& ctx, const pb::ProductAPITokenServiceListRequest& req) const override {
    return m_.Call<pb::ProductAPITokenServiceListResponse>(1, ctx, req);
  }
  base::Result<pb::ProductAPITokenServiceRevokeResponse> Revoke(
      const base::Context& ctx, const pb::ProductAPITokenServiceRevokeRequest& req) const override {
    return m_.Call<pb::ProductAPITokenServiceRevokeResponse>(2, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& ProductAPITokenServiceTable() {
  static const ServiceTable kTable{
      .name = "ProductAPITokenService",
      .file = [] { return pb::ProductAPITokenServiceCreateRequest::descriptor()->file(); },
      .methods = {"Create", "List", "Revoke"}};
  return kTable;
}

std::unique_ptr<ProductAPITokenServiceClient> NewProductAPITokenServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<productAPITokenServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
