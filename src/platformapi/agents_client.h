// The client of the platform's agents service (backend.v1.AgentsService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto agents = platformapi::NewAgentsServiceClient(http, base_url, options);
//   auto r = agents->EvaluateEvidence(ctx, req);  // r->operation_id()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/agents.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class AgentsServiceClient {
 public:
  virtual ~AgentsServiceClient() = default;
  virtual base::Result<backend::v1::AgentsServiceEvaluateEvidenceResponse> EvaluateEvidence(
      const base::Context& ctx,
      const backend::v1::AgentsServiceEvaluateEvidenceRequest& req) const = 0;
};

const ServiceTable& AgentsServiceTable();

std::unique_ptr<AgentsServiceClient> NewAgentsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
