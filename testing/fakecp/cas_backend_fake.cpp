// CAS backends in the fake control plane: one default per organisation,
// credentials kept and never answered.
#include <google/protobuf/util/json_util.h>

#include "controlplane/v1/cas_backends.pb.h"
#include "fakecp/admin_fake.h"

namespace qb::fakecp::detail {

namespace pb = controlplane::v1;

namespace {

base::Json CredentialsOf(const google::protobuf::Struct& s) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(s, &text).ok()) return base::Json::object();
  auto j = base::ParseJSON(text);
  return j ? *j : base::Json::object();
}

FakeCASBackend* Backend(Model& m, const std::string& org, const std::string& name) {
  for (auto& b : m.cas_backends)
    if (b.org_id == org && b.item.name() == name) return &b;
  return nullptr;
}

void MakeDefault(Model& m, const std::string& org, FakeCASBackend& chosen) {
  for (auto& b : m.cas_backends)
    if (b.org_id == org) b.item.set_default_(&b == &chosen);
}

}  // namespace

void InstallCASBackendService(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string s = "/controlplane.v1.CASBackendService/";
  Serve<pb::CASBackendServiceListRequest, pb::CASBackendServiceListResponse>(
      cp, model, s + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto&, auto* resp) {
        for (const auto& b : m.cas_backends)
          if (b.org_id == c.org_id) *resp->add_result() = b.item;
        return grpc::Status::OK;
      });
  Serve<pb::CASBackendServiceCreateRequest, pb::CASBackendServiceCreateResponse>(
      cp, model, s + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        if (Backend(m, c.org_id, req.name())) return AlreadyExists("CAS backend " + req.name());
        FakeCASBackend b;
        b.org_id = c.org_id;
        b.credentials = CredentialsOf(req.credentials());
        auto& it = b.item;
        it.set_id(NewUUID());
        it.set_name(req.name());
        it.set_location(req.location());
        it.set_provider(req.provider());
        it.set_description(req.description());
        it.set_fallback(req.fallback());
        *it.mutable_created_at() = TimestampOf(Clock::now());
        *it.mutable_validated_at() = TimestampOf(Clock::now());
        it.set_validation_status(pb::CASBackendItem::VALIDATION_STATUS_OK);
        if (req.has_max_bytes()) it.mutable_limits()->set_max_bytes(req.max_bytes());
        m.cas_backends.push_back(b);
        FakeCASBackend& added = m.cas_backends.back();
        if (req.default_()) MakeDefault(m, c.org_id, added);
        *resp->mutable_result() = added.item;
        return grpc::Status::OK;
      });
  Serve<pb::CASBackendServiceUpdateRequest, pb::CASBackendServiceUpdateResponse>(
      cp, model, s + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeCASBackend* b = Backend(m, c.org_id, req.name());
        if (!b) return NotFound("CAS backend " + req.name());
        if (req.has_description()) b->item.set_description(req.description());
        if (req.has_fallback()) b->item.set_fallback(req.fallback());
        if (req.has_credentials()) b->credentials = CredentialsOf(req.credentials());
        if (req.has_max_bytes()) {
          if (b->item.is_inline())
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "inline backends take no size limit");
          b->item.mutable_limits()->set_max_bytes(req.max_bytes());
        }
        if (req.has_default_()) {
          if (req.default_())
            MakeDefault(m, c.org_id, *b);
          else
            b->item.set_default_(false);
        }
        *resp->mutable_result() = b->item;
        return grpc::Status::OK;
      });
  Serve<pb::CASBackendServiceDeleteRequest, pb::CASBackendServiceDeleteResponse>(
      cp, model, s + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        auto n = std::erase_if(m.cas_backends, [&](const FakeCASBackend& b) {
          return b.org_id == c.org_id && b.item.name() == req.name();
        });
        if (n == 0) return NotFound("CAS backend " + req.name());
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakecp::detail
