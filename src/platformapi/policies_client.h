// The client of the platform's policy service (backend.v1.PolicyService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto ps = platformapi::NewPolicyServiceClient(http, base_url, options);
//   auto r = ps->Apply(ctx, req);  // r->status()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/policies.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class PolicyServiceClient {
 public:
  virtual ~PolicyServiceClient() = default;
  virtual base::Result<backend::v1::PolicyServiceListResponse> List(
      const base::Context& ctx, const backend::v1::PolicyServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceGetResponse> Get(
      const base::Context& ctx, const backend::v1::PolicyServiceGetRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceValidateResponse> Validate(
      const base::Context& ctx, const backend::v1::PolicyServiceValidateRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::PolicyServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::PolicyServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceUnListResponse> UnList(
      const base::Context& ctx, const backend::v1::PolicyServiceUnListRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceListGroupsResponse> ListGroups(
      const base::Context& ctx, const backend::v1::PolicyServiceListGroupsRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceGetGroupResponse> GetGroup(
      const base::Context& ctx, const backend::v1::PolicyServiceGetGroupRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceCreateGroupResponse> CreateGroup(
      const base::Context& ctx, const backend::v1::PolicyServiceCreateGroupRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceUpdateGroupResponse> UpdateGroup(
      const base::Context& ctx, const backend::v1::PolicyServiceUpdateGroupRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceUnListGroupResponse> UnListGroup(
      const base::Context& ctx, const backend::v1::PolicyServiceUnListGroupRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceApplyResponse> Apply(
      const base::Context& ctx, const backend::v1::PolicyServiceApplyRequest& req) const = 0;
  virtual base::Result<backend::v1::PolicyServiceApplyGroupResponse> ApplyGroup(
      const base::Context& ctx, const backend::v1::PolicyServiceApplyGroupRequest& req) const = 0;
};

const ServiceTable& PolicyServiceTable();

std::unique_ptr<PolicyServiceClient> NewPolicyServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
