/*
 * Connects the typed agents interface to a shared method caller, which is built from a table that
 * names the service, its schema file and its methods.
 */
#include "platformapi/agents_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class agentsServiceClientImpl final : public AgentsServiceClient {
 public:
  agentsServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                          std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, AgentsServiceTable(), std::move(options)) {}

  base::Result<pb::AgentsServiceEvaluateEvidenceResponse> EvaluateEvidence(
      const base::Context& ctx,
      const pb::AgentsServiceEvaluateEvidenceRequest& req) const override {
    // The 0 is the position of EvaluateEvidence in the table's methods list, so reordering that
    // list means changing this index too.
    return m_.Call<pb::AgentsServiceEvaluateEvidenceResponse>(0, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& AgentsServiceTable() {
  // Built once, on first use, and kept until the program ends, so the returned reference stays
  // valid for each client.
  static const ServiceTable kTable{
      .name = "AgentsService",
      .file = [] { return pb::AgentsServiceEvaluateEvidenceRequest::descriptor()->file(); },
      .methods = {"EvaluateEvidence"}};
  return kTable;
}

std::unique_ptr<AgentsServiceClient> NewAgentsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<agentsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
