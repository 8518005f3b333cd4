// EnvironmentsService and LogicalEnvironmentsService: the places software
// runs in, named per organisation, and the deployment records of their
// slots (environment, logical environment, deployment name), listed as the
// latest record of each slot unless the whole history is asked for.
#include <algorithm>
#include <map>
#include <tuple>

#include "backend/v1/environments.pb.h"
#include "backend/v1/logical_environments.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kEnv = "/backend.v1.EnvironmentsService/";
const std::string kLogical = "/backend.v1.LogicalEnvironmentsService/";

template <class T>
T* ByName(std::vector<T>& items, const std::string& org, const std::string& name) {
  for (auto& e : items)
    if (e.org_id == org && e.item.name() == name) return &e;
  return nullptr;
}

template <class T>
T* ByID(std::vector<T>& items, const std::string& org, const std::string& id) {
  for (auto& e : items)
    if (e.org_id == org && e.item.id() == id) return &e;
  return nullptr;
}

// Describe and delete name an environment by id or by name.
template <class T, class Req>
T* Find(std::vector<T>& items, const std::string& org, const Req& req) {
  return req.id().empty() ? ByName(items, org, req.name()) : ByID(items, org, req.id());
}

template <class T>
void ServeList(const std::vector<T>& items, const std::string& org, bool has_query,
               const std::string& query, const pb::OffsetPaginationRequest* page,
               pb::OffsetPaginationResponse* out_page, std::vector<decltype(T::item)>* out) {
  std::vector<decltype(T::item)> all;
  for (const auto& e : items) {
    if (e.org_id != org) continue;
    if (has_query && !detail::ContainsFold(e.item.name(), query) &&
        !detail::ContainsFold(e.item.description(), query))
      continue;
    all.push_back(e.item);
  }
  *out = detail::Page(all, page, out_page);
}

}  // namespace

void InstallEnvironments(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::EnvironmentsServiceCreateRequest, pb::EnvironmentsServiceCreateResponse>(
      server, model, kEnv + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (ByName(m.environments, c.org_id, req.name()))
          return Status(StatusCode::ALREADY_EXISTS,
                        "environment " + req.name() + " already exists");
        FakeEnvironment e;
        e.org_id = c.org_id;
        e.item.set_id(fakecp::NewUUID());
        e.item.set_name(req.name());
        e.item.set_description(req.description());
        e.item.set_organization_id(c.org_id);
        e.item.set_type(req.type());
        *e.item.mutable_created_at() = detail::Now();
        *e.item.mutable_updated_at() = detail::Now();
        m.environments.push_back(e);
        *out->mutable_environment() = e.item;
        return Status::OK;
      });
  detail::Serve<pb::EnvironmentsServiceListRequest, pb::EnvironmentsServiceListResponse>(
      server, model, kEnv + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        std::vector<pb::Environment> page;
        ServeList(m.environments, c.org_id, req.has_query(), req.query(),
                  req.has_pagination() ? &req.pagination() : nullptr, out->mutable_pagination(),
                  &page);
        for (auto& e : page) *out->add_environments() = std::move(e);
        return Status::OK;
      });
  detail::Serve<pb::EnvironmentsServiceUpdateRequest, pb::EnvironmentsServiceUpdateResponse>(
      server, model, kEnv + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeEnvironment* e = ByID(m.environments, c.org_id, req.id());
        if (!e) return fakecp::NotFound("environment");
        if (req.has_description()) e->item.set_description(req.description());
        if (req.has_type()) e->item.set_type(req.type());
        *e->item.mutable_updated_at() = detail::Now();
        *out->mutable_environment() = e->item;
        return Status::OK;
      });
  detail::Serve<pb::EnvironmentsServiceDescribeRequest, pb::EnvironmentsServiceDescribeResponse>(
      server, model, kEnv + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeEnvironment* e = Find(m.environments, c.org_id, req);
        if (!e) return fakecp::NotFound("environment");
        *out->mutable_environment() = e->item;
        return Status::OK;
      });
  detail::Serve<pb::EnvironmentsServiceDeleteRequest, pb::EnvironmentsServiceDeleteResponse>(
      server, model, kEnv + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeEnvironment* e = Find(m.environments, c.org_id, req);
        if (!e) return fakecp::NotFound("environment");
        std::string id = e->item.id();
        std::erase_if(m.environments, [&](const FakeEnvironment& x) { return x.item.id() == id; });
        return Status::OK;
      });
  detail::Serve<pb::EnvironmentsServiceRecordDeploymentRequest,
                pb::EnvironmentsServiceRecordDeploymentResponse>(
      server, model, kEnv + "RecordDeployment", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeEnvironment* e = ByName(m.environments, c.org_id, req.environment_name());
        if (!e) return fakecp::NotFound("environment " + req.environment_name());
        FakeLogicalEnvironment* l =
            ByName(m.logical_environments, c.org_id, req.logical_environment_name());
        if (!l) return fakecp::NotFound("logical environment " + req.logical_environment_name());
        FakeDeployment d;
        d.org_id = c.org_id;
        d.item.set_id(fakecp::NewUUID());
        d.item.set_environment_id(e->item.id());
        d.item.set_environment_name(e->item.name());
        d.item.set_logical_environment_id(l->item.id());
        d.item.set_logical_environment_name(l->item.name());
        d.item.set_deployment_name(req.deployment_name());
        d.item.set_status(req.status());
        d.item.set_artifact_id(fakecp::NewUUID());
        auto* a = d.item.mutable_artifact();
        a->set_kind(pb::EnvironmentsServiceRecordDeploymentRequest::ArtifactKind_Name(req.kind()));
        a->set_name(req.artifact_name());
        a->set_version(req.artifact_version());
        a->set_digest(req.artifact_digest());
        for (const auto& prev : m.deployments)
          if (prev.item.artifact().digest() == req.artifact_digest())
            d.item.set_artifact_id(prev.item.artifact_id());
        *d.item.mutable_last_seen_at() = detail::Now();
        *d.item.mutable_created_at() = detail::Now();
        *d.item.mutable_updated_at() = detail::Now();
        m.deployments.push_back(d);
        *out->mutable_deployment_record() = d.item;
        return Status::OK;
      });
  detail::Serve<pb::EnvironmentsServiceListDeploymentRecordsRequest,
                pb::EnvironmentsServiceListDeploymentRecordsResponse>(
      server, model, kEnv + "ListDeploymentRecords", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        // Newest first; without the full history only each slot's latest.
        std::vector<pb::DeploymentRecord> all;
        std::map<std::tuple<std::string, std::string, std::string>, bool> seen;
        for (auto it = m.deployments.rbegin(); it != m.deployments.rend(); ++it) {
          const pb::DeploymentRecord& d = it->item;
          if (it->org_id != c.org_id) continue;
          auto slot =
              std::make_tuple(d.environment_id(), d.logical_environment_id(), d.deployment_name());
          bool latest = !seen[slot];
          seen[slot] = true;
          if (!latest && !(req.has_full_history() && req.full_history())) continue;
          if (req.has_environment_name() && d.environment_name() != req.environment_name())
            continue;
          if (req.has_logical_environment_name() &&
              d.logical_environment_name() != req.logical_environment_name())
            continue;
          if (req.has_deployment_name() && d.deployment_name() != req.deployment_name()) continue;
          if (req.has_status() && d.status() != req.status()) continue;
          if (req.has_artifact_digest() && d.artifact().digest() != req.artifact_digest()) continue;
          if (req.has_artifact_kind() &&
              d.artifact().kind() !=
                  pb::EnvironmentsServiceRecordDeploymentRequest::ArtifactKind_Name(
                      req.artifact_kind()))
            continue;
          // Records carry no project: a project filter matches none of them.
          if (req.has_project_name()) continue;
          all.push_back(d);
        }
        for (auto& d : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_deployment_records() = std::move(d);
        return Status::OK;
      });

  detail::Serve<pb::LogicalEnvironmentsServiceCreateRequest,
                pb::LogicalEnvironmentsServiceCreateResponse>(
      server, model, kLogical + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (ByName(m.logical_environments, c.org_id, req.name()))
          return Status(StatusCode::ALREADY_EXISTS,
                        "logical environment " + req.name() + " already exists");
        FakeLogicalEnvironment e;
        e.org_id = c.org_id;
        e.item.set_id(fakecp::NewUUID());
        e.item.set_name(req.name());
        e.item.set_description(req.description());
        e.item.set_organization_id(c.org_id);
        *e.item.mutable_created_at() = detail::Now();
        *e.item.mutable_updated_at() = detail::Now();
        m.logical_environments.push_back(e);
        *out->mutable_logical_environment() = e.item;
        return Status::OK;
      });
  detail::Serve<pb::LogicalEnvironmentsServiceListRequest,
                pb::LogicalEnvironmentsServiceListResponse>(
      server, model, kLogical + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        std::vector<pb::LogicalEnvironment> page;
        ServeList(m.logical_environments, c.org_id, req.has_query(), req.query(),
                  req.has_pagination() ? &req.pagination() : nullptr, out->mutable_pagination(),
                  &page);
        for (auto& e : page) *out->add_logical_environments() = std::move(e);
        return Status::OK;
      });
  detail::Serve<pb::LogicalEnvironmentsServiceUpdateRequest,
                pb::LogicalEnvironmentsServiceUpdateResponse>(
      server, model, kLogical + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeLogicalEnvironment* e = ByID(m.logical_environments, c.org_id, req.id());
        if (!e) return fakecp::NotFound("logical environment");
        if (req.has_description()) e->item.set_description(req.description());
        *e->item.mutable_updated_at() = detail::Now();
        *out->mutable_logical_environment() = e->item;
        return Status::OK;
      });
  detail::Serve<pb::LogicalEnvironmentsServiceDescribeRequest,
                pb::LogicalEnvironmentsServiceDescribeResponse>(
      server, model, kLogical + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeLogicalEnvironment* e = Find(m.logical_environments, c.org_id, req);
        if (!e) return fakecp::NotFound("logical environment");
        *out->mutable_logical_environment() = e->item;
        return Status::OK;
      });
  detail::Serve<pb::LogicalEnvironmentsServiceDeleteRequest,
                pb::LogicalEnvironmentsServiceDeleteResponse>(
      server, model, kLogical + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeLogicalEnvironment* e = Find(m.logical_environments, c.org_id, req);
        if (!e) return fakecp::NotFound("logical environment");
        std::string id = e->item.id();
        std::erase_if(m.logical_environments,
                      [&](const FakeLogicalEnvironment& x) { return x.item.id() == id; });
        return Status::OK;
      });
}

}  // namespace qb::fakebackend
