#include "platformapi/products_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class productsServiceClientImpl final : public ProductsServiceClient {
 public:
  productsServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                            std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, ProductsServiceTable(), std::move(options)) {}

  base::Result<pb::ProductsServiceCreateResponse> Create(
      const base::Context& ctx, const pb::ProductsServiceCreateRequest& req) const override {
    return m_.Call<pb::ProductsServiceCreateResponse>(0, ctx, req);
  }
  base::Result<pb::ProductsServiceListResponse> List(
      const base::Context& ctx, const pb::ProductsServiceListRequest& req) const override {
    return m_.Call<pb::ProductsServiceListResponse>(1, ctx, req);
  }
  base::Result<pb::ProductsServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::ProductsServiceUpdateRequest& req) const override {
    return m_.Call<pb::ProductsServiceUpdateResponse>(2, ctx, req);
  }
  base::Result<pb::ProductsServiceDescribeResponse> Describe(
      const base::Context& ctx, const pb::ProductsServiceDescribeRequest& req) const override {
    return m_.Call<pb::ProductsServiceDescribeResponse>(3, ctx, req);
  }
  base::Result<pb::ProductsServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::ProductsServiceDeleteRequest& req) const override {
    return m_.Call<pb::ProductsServiceDeleteResponse>(4, ctx, req);
  }
  base::Result<pb::ProductsServiceListMembersResponse> ListMembers(
      const base::Context& ctx, const pb::ProductsServiceListMembersRequest& req) const override {
    return m_.Call<pb::ProductsServiceListMembersResponse>(5, ctx, req);
  }
  base::Result<pb::ProductsServiceAddMemberResponse> AddMember(
      const base::Context& ctx, const pb::ProductsServiceAddMemberRequest& req) const override {
    return m_.Call<pb::ProductsServiceAddMemberResponse>(6, ctx, req);
  }
  base::Result<pb::ProductsServiceRemoveMemberResponse> RemoveMember(
      const base::Context& ctx, const pb::ProductsServiceRemoveMemberRequest& req) const override {
    return m_.Call<pb::ProductsServiceRemoveMemberResponse>(7, ctx, req);
  }
  base::Result<pb::ProductsServiceUpdateMemberRoleResponse> UpdateMemberRole(
      const base::Context& ctx,
      const pb::ProductsServiceUpdateMemberRoleRequest& req) const override {
    return m_.Call<pb::ProductsServiceUpdateMemberRoleResponse>(8, ctx, req);
  }
  base::Result<pb::ProductsServiceListPendingInvitationsResponse> ListPendingInvitations(
      const base::Context& ctx,
      const pb::ProductsServiceListPendingInvitationsRequest& req) const override {
    return m_.Call<pb::ProductsServiceListPendingInvitationsResponse>(9, ctx, req);
  }
  base::Result<pb::ProductsServiceSetFrameworkApplicabilityExceptionsResponse>
  SetFrameworkApplicabilityExceptions(
      const base::Context& ctx,
      const pb::ProductsServiceSetFrameworkApplicabilityExceptionsRequest& req) const override {
    return m_.Call<pb::ProductsServiceSetFrameworkApplicabilityExceptionsResponse>(10, ctx, req);
  }
  base::Result<pb::ProductsServiceGetFrameworkApplicabilityExceptionsResponse>
  GetFrameworkApplicabilityExceptions(
      const base::Context& ctx,
      const pb::ProductsServiceGetFrameworkApplicabilityExceptionsRequest& req) const override {
    return m_.Call<pb::ProductsServiceGetFrameworkApplicabilityExceptionsResponse>(11, ctx, req);
  }
  base::Result<pb::ProductsServiceCreateVersionResponse> CreateVersion(
      const base::Context& ctx, const pb::ProductsServiceCreateVersionRequest& req) const override {
    return m_.Call<pb::ProductsServiceCreateVersionResponse>(12, ctx, req);
  }
  base::Result<pb::ProductsServiceGetVersionResponse> GetVersion(
      const base::Context& ctx, const pb::ProductsServiceGetVersionRequest& req) const override {
    return m_.Call<pb::ProductsServiceGetVersionResponse>(13, ctx, req);
  }
  base::Result<pb::ProductsServiceRemoveVersionResponse> RemoveVersion(
      const base::Context& ctx, const pb::ProductsServiceRemoveVersionRequest& req) const override {
    return m_.Call<pb::ProductsServiceRemoveVersionResponse>(14, ctx, req);
  }
  base::Result<pb::ProductsServiceEditVersionResponse> EditVersion(
      const base::Context& ctx, const pb::ProductsServiceEditVersionRequest& req) const override {
    return m_.Call<pb::ProductsServiceEditVersionResponse>(15, ctx, req);
  }
  base::Result<pb::ProductsServiceListVersionsResponse> ListVersions(
      const base::Context& ctx, const pb::ProductsServiceListVersionsRequest& req) const override {
    return m_.Call<pb::ProductsServiceListVersionsResponse>(16, ctx, req);
  }
  base::Result<pb::ProductsServiceListProjectsResponse> ListProjects(
      const base::Context& ctx, const pb::ProductsServiceListProjectsRequest& req) const override {
    return m_.Call<pb::ProductsServiceListProjectsResponse>(17, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& ProductsServiceTable() {
  static const ServiceTable kTable{
      .name = "ProductsService",
      .file = [] { return pb::ProductsServiceCreateRequest::descriptor()->file(); },
      .methods = {"Create", "List", "Update", "Describe", "Delete", "ListMembers", "AddMember",
                  "RemoveMember", "UpdateMemberRole", "ListPendingInvitations",
                  "SetFrameworkApplicabilityExceptions", "GetFrameworkApplicabilityExceptions",
                  "CreateVersion", "GetVersion", "RemoveVersion", "EditVersion", "ListVersions",
                  "ListProjects"}};
  return kTable;
}

std::unique_ptr<ProductsServiceClient> NewProductsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<productsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
