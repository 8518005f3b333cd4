// The client of the platform's requirements service (backend.v1.RequirementsService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto rs = platformapi::NewRequirementsServiceClient(http, base_url, options);
//   auto r = rs->DescribeRequirement(ctx, req);  // r->requirement()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/requirements.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class RequirementsServiceClient {
 public:
  virtual ~RequirementsServiceClient() = default;
  virtual base::Result<backend::v1::RequirementsServiceListResponse> List(
      const base::Context& ctx, const backend::v1::RequirementsServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::RequirementsServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::RequirementsServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::RequirementsServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::RequirementsServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::RequirementsServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::RequirementsServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::RequirementsServiceDescribeRequirementResponse>
  DescribeRequirement(
      const base::Context& ctx,
      const backend::v1::RequirementsServiceDescribeRequirementRequest& req) const = 0;
  virtual base::Result<backend::v1::RequirementsServiceDescribeRequirementVersionResponse>
  DescribeRequirementVersion(
      const base::Context& ctx,
      const backend::v1::RequirementsServiceDescribeRequirementVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::RequirementsServiceDuplicateRequirementResponse>
  DuplicateRequirement(
      const base::Context& ctx,
      const backend::v1::RequirementsServiceDuplicateRequirementRequest& req) const = 0;
  virtual base::Result<backend::v1::RequirementsServiceApplyResponse> Apply(
      const base::Context& ctx, const backend::v1::RequirementsServiceApplyRequest& req) const = 0;
};

const ServiceTable& RequirementsServiceTable();

std::unique_ptr<RequirementsServiceClient> NewRequirementsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
