// The client of the environments service (backend.v1.EnvironmentsService):
// deployment environments and deployment records.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto envs = platformapi::NewEnvironmentsServiceClient(http, base_url, options);
//   auto r = envs->List(ctx, {});  // r->environments()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/environments.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class EnvironmentsServiceClient {
 public:
  virtual ~EnvironmentsServiceClient() = default;
  virtual base::Result<backend::v1::EnvironmentsServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::EnvironmentsServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::EnvironmentsServiceListResponse> List(
      const base::Context& ctx, const backend::v1::EnvironmentsServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::EnvironmentsServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::EnvironmentsServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::EnvironmentsServiceDescribeResponse> Describe(
      const base::Context& ctx,
      const backend::v1::EnvironmentsServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::EnvironmentsServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::EnvironmentsServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::EnvironmentsServiceRecordDeploymentResponse> RecordDeployment(
      const base::Context& ctx,
      const backend::v1::EnvironmentsServiceRecordDeploymentRequest& req) const = 0;
  virtual base::Result<backend::v1::EnvironmentsServiceListDeploymentRecordsResponse>
  ListDeploymentRecords(
      const base::Context& ctx,
      const backend::v1::EnvironmentsServiceListDeploymentRecordsRequest& req) const = 0;
  virtual base::Result<backend::v1::EnvironmentsServiceListDeploymentNamesResponse>
  ListDeploymentNames(
      const base::Context& ctx,
      const backend::v1::EnvironmentsServiceListDeploymentNamesRequest& req) const = 0;
};

const ServiceTable& EnvironmentsServiceTable();

std::unique_ptr<EnvironmentsServiceClient> NewEnvironmentsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
