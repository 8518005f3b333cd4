// The client of the platform's evidence service (backend.v1.EvidenceService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto ev = platformapi::NewEvidenceServiceClient(http, base_url, options);
//   auto r = ev->List(ctx, req);  // r->results()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/evidence.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class EvidenceServiceClient {
 public:
  virtual ~EvidenceServiceClient() = default;
  virtual base::Result<backend::v1::EvidenceServiceListResponse> List(
      const base::Context& ctx, const backend::v1::EvidenceServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::EvidenceServiceDescribeResponse> Describe(
      const base::Context& ctx, const backend::v1::EvidenceServiceDescribeRequest& req) const = 0;
};

const ServiceTable& EvidenceServiceTable();

std::unique_ptr<EvidenceServiceClient> NewEvidenceServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
