#include "platformapi/status_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class statusServiceClient final : public StatusServiceClient {
 public:
  statusServiceClient(const connectproto::HttpClient& http, std::string_view base_url,
                      std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, StatusServiceTable(), std::move(options)) {}

  base::Result<pb::InfozResponse> Infoz(const base::Context& ctx,
                                        const pb::InfozRequest& req) const override {
    return m_.Call<pb::InfozResponse>(0, ctx, req);
  }
  base::Result<pb::StatuszResponse> Statusz(const base::Context& ctx,
                                            const pb::StatuszRequest& req) const override {
    return m_.Call<pb::StatuszResponse>(1, ctx, req);
  }
  base::Result<pb::StatusServiceListIncidentsResponse> ListIncidents(
      const base::Context& ctx, const pb::StatusServiceListIncidentsRequest& req) const override {
    return m_.Call<pb::StatusServiceListIncidentsResponse>(2, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& StatusServiceTable() {
  static const ServiceTable kTable{.name = "StatusService",
                                   .file = [] { return pb::InfozRequest::descriptor()->file(); },
                                   .methods = {"Infoz", "Statusz", "ListIncidents"}};
  return kTable;
}

std::unique_ptr<StatusServiceClient> NewStatusServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<statusServiceClient>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
