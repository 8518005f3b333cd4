#include "platformapi/evidence_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class evidenceServiceClientImpl final : public EvidenceServiceClient {
 public:
  evidenceServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                            std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, EvidenceServiceTable(), std::move(options)) {}

  base::Result<pb::EvidenceServiceListResponse> List(
      const base::Context& ctx, const pb::EvidenceServiceListRequest& req) const override {
    return m_.Call<pb::EvidenceServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::EvidenceServiceDescribeResponse> Describe(
      const base::Context& ctx, const pb::EvidenceServiceDescribeRequest& req) const override {
    return m_.Call<pb::EvidenceServiceDescribeResponse>(1, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& EvidenceServiceTable() {
  static const ServiceTable kTable{
      .name = "EvidenceService",
      .file = [] { return pb::EvidenceServiceListRequest::descriptor()->file(); },
      .methods = {"List", "Describe"}};
  return kTable;
}

std::unique_ptr<EvidenceServiceClient> NewEvidenceServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<evidenceServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
