// The client of the SAML identity provider service (backend.v1.SAMLIDPService):
// the SAML identity providers of the platform
// instance.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto c = platformapi::NewSAMLIDPServiceClient(http, base_url, options);
//   auto r = c->List(ctx, {});  // r->result()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/saml_idp.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class SAMLIDPServiceClient {
 public:
  virtual ~SAMLIDPServiceClient() = default;
  virtual base::Result<backend::v1::SAMLIDPServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::SAMLIDPServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::SAMLIDPServiceListResponse> List(
      const base::Context& ctx, const backend::v1::SAMLIDPServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::SAMLIDPServiceGetResponse> Get(
      const base::Context& ctx, const backend::v1::SAMLIDPServiceGetRequest& req) const = 0;
  virtual base::Result<backend::v1::SAMLIDPServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::SAMLIDPServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::SAMLIDPServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::SAMLIDPServiceDeleteRequest& req) const = 0;
};

const ServiceTable& SAMLIDPServiceTable();

std::unique_ptr<SAMLIDPServiceClient> NewSAMLIDPServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
