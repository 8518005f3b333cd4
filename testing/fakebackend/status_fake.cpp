#include "fakebackend/status_fake.h"

#include "backend/v1/status.pb.h"
#include "fakebackend/serve.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

void InstallStatus(ConnectServer& server, std::shared_ptr<Model> model, StatusOptions opts) {
  detail::Serve<pb::InfozRequest, pb::InfozResponse>(
      server, model, kInfoz, std::nullopt,
      [opts](Model&, const fakecp::Caller&, const pb::InfozRequest&, pb::InfozResponse* out) {
        out->set_version(opts.version);
        out->set_commit(opts.commit);
        out->set_chart_version(opts.chart_version);
        out->set_backend_db_ok(true);
        out->set_quillbeam_db_ok(true);
        return grpc::Status::OK;
      });
  detail::Serve<pb::StatuszRequest, pb::StatuszResponse>(
      server, model, kStatusz, std::nullopt,
      [](Model&, const fakecp::Caller&, const pb::StatuszRequest&, pb::StatuszResponse*) {
        return grpc::Status::OK;
      });
  detail::Serve<pb::StatusServiceListIncidentsRequest, pb::StatusServiceListIncidentsResponse>(
      server, model, kListIncidents, fakecp::Access::kOrgRead,
      [](Model&, const fakecp::Caller&, const pb::StatusServiceListIncidentsRequest& req,
         pb::StatusServiceListIncidentsResponse* out) {
        auto* p = out->mutable_pagination();
        p->set_page(req.pagination().page());
        p->set_page_size(req.pagination().page_size());
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakebackend
