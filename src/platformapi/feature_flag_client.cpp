#include "platformapi/feature_flag_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class featureFlagServiceClientImpl final : public FeatureFlagServiceClient {
 public:
  featureFlagServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                               std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, FeatureFlagServiceTable(), std::move(options)) {}

  base::Result<pb::FeatureFlagServiceSetResponse> Set(
      const base::Context& ctx, const pb::FeatureFlagServiceSetRequest& req) const override {
    return m_.Call<pb::FeatureFlagServiceSetResponse>(0, ctx, req);
  }
  base::Result<pb::FeatureFlagServiceRemoveResponse> Remove(
      const base::Context& ctx, const pb::FeatureFlagServiceRemoveRequest& req) const override {
    return m_.Call<pb::FeatureFlagServiceRemoveResponse>(1, ctx, req);
  }
  base::Result<pb::FeatureFlagServiceListResponse> List(
      const base::Context& ctx, const pb::FeatureFlagServiceListRequest& req) const override {
    return m_.Call<pb::FeatureFlagServiceListResponse>(2, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& FeatureFlagServiceTable() {
  static const ServiceTable kTable{
      .name = "FeatureFlagService",
      .file = [] { return pb::FeatureFlagServiceSetRequest::descriptor()->file(); },
      .methods = {"Set", "Remove", "List"}};
  return kTable;
}

std::unique_ptr<FeatureFlagServiceClient> NewFeatureFlagServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<featureFlagServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
