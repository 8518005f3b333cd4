#include "platformapi/organization_settings_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class organizationSettingsServiceClientImpl final : public OrganizationSettingsServiceClient {
 public:
  organizationSettingsServiceClientImpl(const connectproto::HttpClient& http,
                                        std::string_view base_url,
                                        std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, OrganizationSettingsServiceTable(), std::move(options)) {}

  base::Result<pb::OrganizationSettingsServiceGetResponse> Get(
      const base::Context& ctx,
      const pb::OrganizationSettingsServiceGetRequest& req) const override {
    return m_.Call<pb::OrganizationSettingsServiceGetResponse>(0, ctx, req);
  }
  base::Result<pb::OrganizationSettingsServiceUpdateResponse> Update(
      const base::Context& ctx,
      const pb::OrganizationSettingsServiceUpdateRequest& req) const override {
    return m_.Call<pb::OrganizationSettingsServiceUpdateResponse>(1, ctx, req);
  }
  base::Result<pb::UploadOrgAssetResponse> UploadOrgAsset(
      const base::Context& ctx, const pb::UploadOrgAssetRequest& req) const override {
    return m_.Call<pb::UploadOrgAssetResponse>(2, ctx, req);
  }
  base::Result<pb::GetOrgAssetResponse> GetOrgAsset(
      const base::Context& ctx, const pb::GetOrgAssetRequest& req) const override {
    return m_.Call<pb::GetOrgAssetResponse>(3, ctx, req);
  }
  base::Result<pb::DeleteOrgAssetResponse> DeleteOrgAsset(
      const base::Context& ctx, const pb::DeleteOrgAssetRequest& req) const override {
    return m_.Call<pb::DeleteOrgAssetResponse>(4, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& OrganizationSettingsServiceTable() {
  static const ServiceTable kTable{
      .name = "OrganizationSettingsService",
      .file = [] { return pb::OrganizationSettingsServiceGetRequest::descriptor()->file(); },
      .methods = {"Get", "Update", "UploadOrgAsset", "GetOrgAsset", "DeleteOrgAsset"}};
  return kTable;
}

std::unique_ptr<OrganizationSettingsServiceClient> NewOrganizationSettingsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<organizationSettingsServiceClientImpl>(http, base_url,
                                                                 std::move(options));
}

}  // namespace qb::platformapi
