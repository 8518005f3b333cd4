// What the service files of the local platform server share.
//
//   detail::Serve<pb::InfozRequest, pb::InfozResponse>(server, model, kInfoz, std::nullopt, fn);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fakebackend/connect_server.h"
#include "fakebackend/model.h"

namespace qb::fakebackend::detail {

// Serves one procedure over the model: the server has decoded the request
// and checked its rules; here the caller is checked as the control plane
// checks it (none: open to anyone), then `fn` runs under the model's lock.
template <class Req, class Resp>
void Serve(ConnectServer& server, std::shared_ptr<Model> model, const std::string& procedure,
           std::optional<fakecp::Access> access,
           std::function<grpc::Status(Model&, const fakecp::Caller&, const Req&, Resp*)> fn) {
  server.SetHandler(procedure, [model, access, fn](const fakecp::RecordedCall& call,
                                                   const google::protobuf::Message& request,
                                                   google::protobuf::Message* response) {
    std::lock_guard lock(model->mu());
    fakecp::Caller caller;
    if (access) {
      if (auto st = model->cp().Authorize(call, *access, &caller); !st.ok()) return st;
    }
    return fn(*model, caller, static_cast<const Req&>(request), static_cast<Resp*>(response));
  });
}

// Instance administration is the seeded owner's alone (a person, not a
// token): PERMISSION_DENIED for anyone else.
inline grpc::Status InstanceAdminOnly(const Model& m, const fakecp::Caller& c) {
  if (c.user && c.user_id == m.instance_admin) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      "only instance administrators can do this");
}

}  // namespace qb::fakebackend::detail
