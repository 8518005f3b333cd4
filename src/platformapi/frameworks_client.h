// The client of the platform's frameworks service (backend.v1.FrameworksService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto fw = platformapi::NewFrameworksServiceClient(http, base_url, options);
//   auto r = fw->Describe(ctx, req);  // r->framework()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/frameworks.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class FrameworksServiceClient {
 public:
  virtual ~FrameworksServiceClient() = default;
  virtual base::Result<backend::v1::FrameworksServiceListResponse> List(
      const base::Context& ctx, const backend::v1::FrameworksServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceDescribeResponse> Describe(
      const base::Context& ctx, const backend::v1::FrameworksServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::FrameworksServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::FrameworksServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::FrameworksServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceAttachRequirementsResponse> AttachRequirements(
      const base::Context& ctx,
      const backend::v1::FrameworksServiceAttachRequirementsRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceDetachRequirementsResponse> DetachRequirements(
      const base::Context& ctx,
      const backend::v1::FrameworksServiceDetachRequirementsRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceApplyResponse> Apply(
      const base::Context& ctx, const backend::v1::FrameworksServiceApplyRequest& req) const = 0;
  virtual base::Result<backend::v1::FrameworksServiceReorderRequirementsResponse>
  ReorderRequirements(
      const base::Context& ctx,
      const backend::v1::FrameworksServiceReorderRequirementsRequest& req) const = 0;
};

const ServiceTable& FrameworksServiceTable();

std::unique_ptr<FrameworksServiceClient> NewFrameworksServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
