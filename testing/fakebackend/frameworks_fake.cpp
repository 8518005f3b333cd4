// FrameworksService: the frameworks of the model (built-in ones seen by
// every organisation), described by id or by exact name.
#include "backend/v1/frameworks.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

void InstallFrameworks(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::FrameworksServiceDescribeRequest, pb::FrameworksServiceDescribeResponse>(
      server, model, "/backend.v1.FrameworksService/Describe", fakecp::Access::kOrgRead,
      [](Model& m, const fakecp::Caller& c, const auto& req, auto* out) {
        for (const auto& f : m.frameworks) {
          if (!f.org_id.empty() && f.org_id != c.org_id) continue;
          bool match = req.has_framework_id() ? f.item.id() == req.framework_id()
                                              : f.item.name() == req.framework_name();
          if (!match) continue;
          *out->mutable_framework() = f.item;
          return grpc::Status::OK;
        }
        return fakecp::NotFound("framework");
      });
}

}  // namespace qb::fakebackend
