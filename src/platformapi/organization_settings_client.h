// The client of the organisation settings service (backend.v1.OrganizationSettingsService):
// the settings and assets of the caller's organisation.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto c = platformapi::NewOrganizationSettingsServiceClient(http, base_url, options);
//   auto r = c->Get(ctx, {});  // r->settings()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/organization_settings.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class OrganizationSettingsServiceClient {
 public:
  virtual ~OrganizationSettingsServiceClient() = default;
  virtual base::Result<backend::v1::OrganizationSettingsServiceGetResponse> Get(
      const base::Context& ctx,
      const backend::v1::OrganizationSettingsServiceGetRequest& req) const = 0;
  virtual base::Result<backend::v1::OrganizationSettingsServiceUpdateResponse> Update(
      const base::Context& ctx,
      const backend::v1::OrganizationSettingsServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::UploadOrgAssetResponse> UploadOrgAsset(
      const base::Context& ctx, const backend::v1::UploadOrgAssetRequest& req) const = 0;
  virtual base::Result<backend::v1::GetOrgAssetResponse> GetOrgAsset(
      const base::Context& ctx, const backend::v1::GetOrgAssetRequest& req) const = 0;
  virtual base::Result<backend::v1::DeleteOrgAssetResponse> DeleteOrgAsset(
      const base::Context& ctx, const backend::v1::DeleteOrgAssetRequest& req) const = 0;
};

const ServiceTable& OrganizationSettingsServiceTable();

std::unique_ptr<OrganizationSettingsServiceClient> NewOrganizationSettingsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
