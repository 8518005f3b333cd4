// The administration services of the fake control plane over its model
// (fakecp/model.h): workflows, contracts, organisations, memberships and
// users, the current context, invitations, API tokens, CAS backends and
// integrations, and the projects the workflows name. Requests are checked with the schema's rules;
// callers by their token and organisation (a revoked token is refused on every call); paging
// reports real totals.
//
//   auto model = std::make_shared<fakecp::Model>();
//   fakecp::InstallAdmin(*cp, model, {.org = "acme", .email = "ada@example.com"});
//   std::string login = fakecp::MintUserToken("u-1");   // the owner of acme
#pragma once

#include <memory>
#include <string>

#include "fakecp/fakecp.h"
#include "fakecp/model.h"

namespace qb::fakecp {

struct AdminOptions {
  std::string org = "demo-org";
  std::string email = "dev@example.com";  // the owner, user "u-1"
  // Location of the seeded default CAS backend.
  std::string cas_location = "fake-cas";
};

// Seeds the organisation with its owner, an admin ("admin@example.com",
// "u-2") and a viewer ("viewer@example.com", "u-3"), a default CAS backend
// and the available fan-out integration "dependency-track"; then serves the
// services and turns the model's checks on.
void InstallAdmin(FakeServer& cp, std::shared_ptr<Model> model, AdminOptions opts = {});

// The fan-out plug-in "dependency-track" with its registration schema (the
// API key writeOnly) and attachment schema.
FakeAvailableIntegration DependencyTrackIntegration();

// Method paths tests look at.
inline constexpr const char* kWorkflowList = "/controlplane.v1.WorkflowService/List";
inline constexpr const char* kWorkflowCreate = "/controlplane.v1.WorkflowService/Create";
inline constexpr const char* kContractApply = "/controlplane.v1.WorkflowContractService/Apply";
inline constexpr const char* kContractCreate = "/controlplane.v1.WorkflowContractService/Create";
inline constexpr const char* kOrgDelete = "/controlplane.v1.OrganizationService/Delete";
inline constexpr const char* kOrgUpdate = "/controlplane.v1.OrganizationService/Update";
inline constexpr const char* kOrgListMemberships =
    "/controlplane.v1.OrganizationService/ListMemberships";
inline constexpr const char* kOrgDeleteMembership =
    "/controlplane.v1.OrganizationService/DeleteMembership";
inline constexpr const char* kOrgUpdateMembership =
    "/controlplane.v1.OrganizationService/UpdateMembership";
inline constexpr const char* kUserDeleteMembership =
    "/controlplane.v1.UserService/DeleteMembership";
inline constexpr const char* kAPITokenCreate = "/controlplane.v1.APITokenService/Create";
inline constexpr const char* kCASBackendCreate = "/controlplane.v1.CASBackendService/Create";
inline constexpr const char* kCASBackendList = "/controlplane.v1.CASBackendService/List";
inline constexpr const char* kIntegrationRegister = "/controlplane.v1.IntegrationsService/Register";
inline constexpr const char* kProjectList = "/controlplane.v1.ProjectService/List";

// ---- What the service files share.
namespace detail {

// Serves one unary method: decode, check the rules, authorize, run under
// the model's lock, encode.
template <class Req, class Resp>
void Serve(FakeServer& cp, std::shared_ptr<Model> model, const std::string& path, Access access,
           std::function<grpc::Status(Model&, const Caller&, const Req&, Resp*)> fn) {
  cp.SetHandler(path, [model, access, fn](const RecordedCall& call, std::string* out) {
    Req req;
    if (auto st = ParseRequest(call, &req); !st.ok()) return st;
    std::lock_guard l(model->mu);
    Caller caller;
    if (auto st = model->Authorize(call, access, &caller); !st.ok()) return st;
    Resp resp;
    if (auto st = fn(*model, caller, req, &resp); !st.ok()) return st;
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
}

// Offset paging with real totals: the slice of `items` and the response's
// pagination.
template <class T, class P>
std::vector<T> Page(const std::vector<T>& items, int32_t page, int32_t size, P* pagination) {
  if (page < 1) page = 1;
  if (size < 1) size = 50;
  int32_t total = static_cast<int32_t>(items.size());
  pagination->set_page(page);
  pagination->set_page_size(size);
  pagination->set_total_count(total);
  pagination->set_total_pages((total + size - 1) / size);
  std::vector<T> out;
  for (int64_t i = int64_t(page - 1) * size; i < total && i < int64_t(page) * size; i++)
    out.push_back(items[i]);
  return out;
}

grpc::Status AlreadyExists(const std::string& what);

void InstallWorkflowService(FakeServer& cp, std::shared_ptr<Model> model);
void InstallWorkflowRunService(FakeServer& cp, std::shared_ptr<Model> model);
void InstallContractService(FakeServer& cp, std::shared_ptr<Model> model);
void InstallOrganizationServices(FakeServer& cp, std::shared_ptr<Model> model);
void InstallAPITokenService(FakeServer& cp, std::shared_ptr<Model> model);
void InstallCASBackendService(FakeServer& cp, std::shared_ptr<Model> model);
void InstallIntegrationsService(FakeServer& cp, std::shared_ptr<Model> model);
void InstallProjectService(FakeServer& cp, std::shared_ptr<Model> model);

// An integration's settings checked against its schema (INVALID_ARGUMENT
// with the failure), and as answered: without what the schema marks
// writeOnly.
grpc::Status CheckConfig(const std::string& schema, const base::Json& config);
std::string Answered(const base::Json& config, const std::string& schema);

}  // namespace detail

}  // namespace qb::fakecp
