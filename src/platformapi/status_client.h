// The client of the backend's status service (backend.v1.StatusService):
// Infoz and Statusz are open without credentials, so the status client is
// made without options and its requests carry no Authorization.
//
//   auto status = platformapi::NewStatusServiceClient(http, "https://api.example.com");
//   auto info = status->Infoz(ctx, {});  // info->version()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/status.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class StatusServiceClient {
 public:
  virtual ~StatusServiceClient() = default;
  virtual base::Result<backend::v1::InfozResponse> Infoz(
      const base::Context& ctx, const backend::v1::InfozRequest& req) const = 0;
  virtual base::Result<backend::v1::StatuszResponse> Statusz(
      const base::Context& ctx, const backend::v1::StatuszRequest& req) const = 0;
  virtual base::Result<backend::v1::StatusServiceListIncidentsResponse> ListIncidents(
      const base::Context& ctx,
      const backend::v1::StatusServiceListIncidentsRequest& req) const = 0;
};

const ServiceTable& StatusServiceTable();

std::unique_ptr<StatusServiceClient> NewStatusServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
