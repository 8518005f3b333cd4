#include "platformapi/finding_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class findingServiceClientImpl final : public FindingServiceClient {
 public:
  findingServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                           std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, FindingServiceTable(), std::move(options)) {}

  base::Result<pb::FindingServiceListResponse> List(
      const base::Context& ctx, const pb::FindingServiceListRequest& req) const override {
    return m_.Call<pb::FindingServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::FindingServiceDescribeResponse> Describe(
      const base::Context& ctx, const pb::FindingServiceDescribeRequest& req) const override {
    return m_.Call<pb::FindingServiceDescribeResponse>(1, ctx, req);
  }
  base::Result<pb::FindingServiceSummaryResponse> Summary(
      const base::Context& ctx, const pb::FindingServiceSummaryRequest& req) const override {
    return m_.Call<pb::FindingServiceSummaryResponse>(2, ctx, req);
  }
  base::Result<pb::FindingServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::FindingServiceUpdateRequest& req) const override {
    return m_.Call<pb::FindingServiceUpdateResponse>(3, ctx, req);
  }
  base::Result<pb::FindingServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::FindingServiceDeleteRequest& req) const override {
    return m_.Call<pb::FindingServiceDeleteResponse>(4, ctx, req);
  }
  base::Result<pb::FindingServiceTriggerAutoRemediationResponse> TriggerAutoRemediation(
      const base::Context& ctx,
      const pb::FindingServiceTriggerAutoRemediationRequest& req) const override {
    return m_.Call<pb::FindingServiceTriggerAutoRemediationResponse>(5, ctx, req);
  }
  base::Result<pb::FindingServiceIngestSBOMFindingsResponse> IngestSBOMFindings(
      const base::Context& ctx,
      const pb::FindingServiceIngestSBOMFindingsRequest& req) const override {
    return m_.Call<pb::FindingServiceIngestSBOMFindingsResponse>(6, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& FindingServiceTable() {
  static const ServiceTable kTable{
      .name = "FindingService",
      .file = [] { return pb::FindingServiceListRequest::descriptor()->file(); },
      .methods = {"List", "Describe", "Summary", "Update", "Delete", "TriggerAutoRemediation",
                  "IngestSBOMFindings"}};
  return kTable;
}

std::unique_ptr<FindingServiceClient> NewFindingServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<findingServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
