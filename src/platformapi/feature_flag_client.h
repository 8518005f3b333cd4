// The client of the feature flags service (backend.v1.FeatureFlagService):
// the instance's feature flags: a global value per flag and
// values that override it for one organisation.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto c = platformapi::NewFeatureFlagServiceClient(http, base_url, options);
//   auto r = c->List(ctx, {});  // r->result()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/feature_flag.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class FeatureFlagServiceClient {
 public:
  virtual ~FeatureFlagServiceClient() = default;
  virtual base::Result<backend::v1::FeatureFlagServiceSetResponse> Set(
      const base::Context& ctx, const backend::v1::FeatureFlagServiceSetRequest& req) const = 0;
  virtual base::Result<backend::v1::FeatureFlagServiceRemoveResponse> Remove(
      const base::Context& ctx, const backend::v1::FeatureFlagServiceRemoveRequest& req) const = 0;
  virtual base::Result<backend::v1::FeatureFlagServiceListResponse> List(
      const base::Context& ctx, const backend::v1::FeatureFlagServiceListRequest& req) const = 0;
};

const ServiceTable& FeatureFlagServiceTable();

std::unique_ptr<FeatureFlagServiceClient> NewFeatureFlagServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
