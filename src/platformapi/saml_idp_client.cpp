#include "platformapi/saml_idp_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class sAMLIDPServiceClientImpl final : public SAMLIDPServiceClient {
 public:
  sAMLIDPServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                           std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, SAMLIDPServiceTable(), std::move(options)) {}

  base::Result<pb::SAMLIDPServiceCreateResponse> Create(
      const base::Context& ctx, const pb::SAMLIDPServiceCreateRequest& req) const override {
    return m_.Call<pb::SAMLIDPServiceCreateResponse>(0, ctx, req);
  }
  base::Result<pb::SAMLIDPServiceListResponse> List(
      const base::Context& ctx, const pb::SAMLIDPServiceListRequest& req) const override {
    return m_.Call<pb::SAMLIDPServiceListResponse>(1, ctx, req);
  }
  base::Result<pb::SAMLIDPServiceGetResponse> Get(
      const base::Context& ctx, const pb::SAMLIDPServiceGetRequest& req) const override {
    return m_.Call<pb::SAMLIDPServiceGetResponse>(2, ctx, req);
  }
  base::Result<pb::SAMLIDPServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::SAMLIDPServiceUpdateRequest& req) const override {
    return m_.Call<pb::SAMLIDPServiceUpdateResponse>(3, ctx, req);
  }
  base::Result<pb::SAMLIDPServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::SAMLIDPServiceDeleteRequest& req) const override {
    return m_.Call<pb::SAMLIDPServiceDeleteResponse>(4, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& SAMLIDPServiceTable() {
  static const ServiceTable kTable{
      .name = "SAMLIDPService",
      .file = [] { return pb::SAMLIDPServiceCreateRequest::descriptor()->file(); },
      .methods = {"Create", "List", "Get", "Update", "Delete"}};
  return kTable;
}

std::unique_ptr<SAMLIDPServiceClient> NewSAMLIDPServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<sAMLIDPServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
