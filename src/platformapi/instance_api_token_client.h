// The client of the instance API token service (backend.v1.InstanceAPITokenService):
// the tokens of the whole platform instance.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto c = platformapi::NewInstanceAPITokenServiceClient(http, base_url, options);
//   auto r = c->List(ctx, {});  // r->result()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/instanceapitoken.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class InstanceAPITokenServiceClient {
 public:
  virtual ~InstanceAPITokenServiceClient() = default;
  virtual base::Result<backend::v1::InstanceAPITokenServiceCreateResponse> Create(
      const base::Context& ctx,
      const backend::v1::InstanceAPITokenServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::InstanceAPITokenServiceListResponse> List(
      const base::Context& ctx,
      const backend::v1::InstanceAPITokenServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::InstanceAPITokenServiceRevokeResponse> Revoke(
      const base::Context& ctx,
      const backend::v1::InstanceAPITokenServiceRevokeRequest& req) const = 0;
};

const ServiceTable& InstanceAPITokenServiceTable();

std::unique_ptr<InstanceAPITokenServiceClient> NewInstanceAPITokenServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
