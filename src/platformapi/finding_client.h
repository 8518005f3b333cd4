// The client of the platform's finding service (backend.v1.FindingService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto fs = platformapi::NewFindingServiceClient(http, base_url, options);
//   auto r = fs->List(ctx, req);  // r->results()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/finding.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class FindingServiceClient {
 public:
  virtual ~FindingServiceClient() = default;
  virtual base::Result<backend::v1::FindingServiceListResponse> List(
      const base::Context& ctx, const backend::v1::FindingServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::FindingServiceDescribeResponse> Describe(
      const base::Context& ctx, const backend::v1::FindingServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::FindingServiceSummaryResponse> Summary(
      const base::Context& ctx, const backend::v1::FindingServiceSummaryRequest& req) const = 0;
  virtual base::Result<backend::v1::FindingServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::FindingServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::FindingServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::FindingServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::FindingServiceTriggerAutoRemediationResponse>
  TriggerAutoRemediation(
      const base::Context& ctx,
      const backend::v1::FindingServiceTriggerAutoRemediationRequest& req) const = 0;
  virtual base::Result<backend::v1::FindingServiceIngestSBOMFindingsResponse> IngestSBOMFindings(
      const base::Context& ctx,
      const backend::v1::FindingServiceIngestSBOMFindingsRequest& req) const = 0;
};

const ServiceTable& FindingServiceTable();

std::unique_ptr<FindingServiceClient> NewFindingServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
