// The client of the logical environments service
// (backend.v1.LogicalEnvironmentsService): the named deployment stages.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto lenvs = platformapi::NewLogicalEnvironmentsServiceClient(http, base_url, options);
//   auto r = lenvs->List(ctx, {});  // r->logical_environments()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/logical_environments.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class LogicalEnvironmentsServiceClient {
 public:
  virtual ~LogicalEnvironmentsServiceClient() = default;
  virtual base::Result<backend::v1::LogicalEnvironmentsServiceCreateResponse> Create(
      const base::Context& ctx,
      const backend::v1::LogicalEnvironmentsServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::LogicalEnvironmentsServiceListResponse> List(
      const base::Context& ctx,
      const backend::v1::LogicalEnvironmentsServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::LogicalEnvironmentsServiceUpdateResponse> Update(
      const base::Context& ctx,
      const backend::v1::LogicalEnvironmentsServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::LogicalEnvironmentsServiceDescribeResponse> Describe(
      const base::Context& ctx,
      const backend::v1::LogicalEnvironmentsServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::LogicalEnvironmentsServiceDeleteResponse> Delete(
      const base::Context& ctx,
      const backend::v1::LogicalEnvironmentsServiceDeleteRequest& req) const = 0;
};

const ServiceTable& LogicalEnvironmentsServiceTable();

std::unique_ptr<LogicalEnvironmentsServiceClient> NewLogicalEnvironmentsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
