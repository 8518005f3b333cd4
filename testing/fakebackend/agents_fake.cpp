// AgentsService and AsyncOperationsService: an evaluation starts QUEUED and
// is COMPLETED on the next poll with {"response": "{\"compliant\":…,
// \"reason\":…}"}, compliant when every word the prompt puts in double
// quotes occurs in the evidence (its content, or the digest text).
#include <nlohmann/json.hpp>

#include "backend/v1/agents.pb.h"
#include "backend/v1/async_operations.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

namespace {

std::string Verdict(const std::string& evidence, const std::string& prompt) {
  bool compliant = true;
  std::string missing;
  for (size_t at = prompt.find('"'); at != std::string::npos;) {
    size_t end = prompt.find('"', at + 1);
    if (end == std::string::npos) break;
    std::string word = prompt.substr(at + 1, end - at - 1);
    if (!word.empty() && evidence.find(word) == std::string::npos) {
      compliant = false;
      missing = word;
    }
    at = prompt.find('"', end + 1);
  }
  nlohmann::json inner = {{"compliant", compliant},
                          {"reason", compliant ? "every word found" : "missing " + missing}};
  return nlohmann::json({{"response", inner.dump()}}).dump();
}

}  // namespace

void InstallAgents(ConnectServer& server, std::shared_ptr<Model> model) {
  using fakecp::Access;
  using fakecp::Caller;
  detail::Serve<pb::AgentsServiceEvaluateEvidenceRequest,
                pb::AgentsServiceEvaluateEvidenceResponse>(
      server, model, "/backend.v1.AgentsService/EvaluateEvidence", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeOperation op;
        op.org_id = c.org_id;
        op.id = fakecp::NewUUID();
        op.output = Verdict(req.has_digest() ? req.digest() : req.content(), req.prompt());
        op.stay_queued = m.store.operations_stay_queued;
        m.store.operations.push_back(op);
        out->set_operation_id(op.id);
        return grpc::Status::OK;
      });
  detail::Serve<pb::AsyncOperationsServiceGetOperationRequest,
                pb::AsyncOperationsServiceGetOperationResponse>(
      server, model, "/backend.v1.AsyncOperationsService/GetOperation", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (auto& op : m.store.operations) {
          if (op.org_id != c.org_id || op.id != req.operation_id()) continue;
          auto* o = out->mutable_operation();
          o->set_id(op.id);
          o->set_kind("EVALUATE_EVIDENCE");
          if (op.polls++ == 0 || op.stay_queued) {
            o->set_status(pb::ASYNC_OPERATION_STATUS_QUEUED);
          } else {
            o->set_status(pb::ASYNC_OPERATION_STATUS_COMPLETED);
            o->set_output(op.output);
          }
          return grpc::Status::OK;
        }
        return fakecp::NotFound("operation " + req.operation_id());
      });
}

}  // namespace qb::fakebackend
