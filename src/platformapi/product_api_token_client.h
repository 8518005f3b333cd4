// The client of the product API token service (backend.v1.ProductAPITokenService):
// API tokens scoped to one product.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto c = platformapi::NewProductAPITokenServiceClient(http, base_url, options);
//   auto r = c->List(ctx, req);  // r->result()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/product_api_token.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class ProductAPITokenServiceClient {
 public:
  virtual ~ProductAPITokenServiceClient() = default;
  virtual base::Result<backend::v1::ProductAPITokenServiceCreateResponse> Create(
      const base::Context& ctx,
      const backend::v1::ProductAPITokenServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductAPITokenServiceListResponse> List(
      const base::Context& ctx,
      const backend::v1::ProductAPITokenServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductAPITokenServiceRevokeResponse> Revoke(
      const base::Context& ctx,
      const backend::v1::ProductAPITokenServiceRevokeRequest& req) const = 0;
};

const ServiceTable& ProductAPITokenServiceTable();

std::unique_ptr<ProductAPITokenServiceClient> NewProductAPITokenServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
