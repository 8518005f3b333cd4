// The client of the products service (backend.v1.ProductsService): products, their
// versions, members, invitations and framework applicability.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto products = platformapi::NewProductsServiceClient(http, base_url, options);
//   auto r = products->List(ctx, {});  // r->products()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/products.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class ProductsServiceClient {
 public:
  virtual ~ProductsServiceClient() = default;
  virtual base::Result<backend::v1::ProductsServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::ProductsServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceListResponse> List(
      const base::Context& ctx, const backend::v1::ProductsServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::ProductsServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceDescribeResponse> Describe(
      const base::Context& ctx, const backend::v1::ProductsServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::ProductsServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceListMembersResponse> ListMembers(
      const base::Context& ctx,
      const backend::v1::ProductsServiceListMembersRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceAddMemberResponse> AddMember(
      const base::Context& ctx, const backend::v1::ProductsServiceAddMemberRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceRemoveMemberResponse> RemoveMember(
      const base::Context& ctx,
      const backend::v1::ProductsServiceRemoveMemberRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceUpdateMemberRoleResponse> UpdateMemberRole(
      const base::Context& ctx,
      const backend::v1::ProductsServiceUpdateMemberRoleRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceListPendingInvitationsResponse>
  ListPendingInvitations(
      const base::Context& ctx,
      const backend::v1::ProductsServiceListPendingInvitationsRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceSetFrameworkApplicabilityExceptionsResponse>
  SetFrameworkApplicabilityExceptions(
      const base::Context& ctx,
      const backend::v1::ProductsServiceSetFrameworkApplicabilityExceptionsRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceGetFrameworkApplicabilityExceptionsResponse>
  GetFrameworkApplicabilityExceptions(
      const base::Context& ctx,
      const backend::v1::ProductsServiceGetFrameworkApplicabilityExceptionsRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceCreateVersionResponse> CreateVersion(
      const base::Context& ctx,
      const backend::v1::ProductsServiceCreateVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceGetVersionResponse> GetVersion(
      const base::Context& ctx, const backend::v1::ProductsServiceGetVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceRemoveVersionResponse> RemoveVersion(
      const base::Context& ctx,
      const backend::v1::ProductsServiceRemoveVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceEditVersionResponse> EditVersion(
      const base::Context& ctx,
      const backend::v1::ProductsServiceEditVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceListVersionsResponse> ListVersions(
      const base::Context& ctx,
      const backend::v1::ProductsServiceListVersionsRequest& req) const = 0;
  virtual base::Result<backend::v1::ProductsServiceListProjectsResponse> ListProjects(
      const base::Context& ctx,
      const backend::v1::ProductsServiceListProjectsRequest& req) const = 0;
};

const ServiceTable& ProductsServiceTable();

std::unique_ptr<ProductsServiceClient> NewProductsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
