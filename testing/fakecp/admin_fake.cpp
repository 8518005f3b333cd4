#include "fakecp/admin_fake.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace detail {

grpc::Status AlreadyExists(const std::string& what) {
  return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, what + " already exists");
}

}  // namespace detail

namespace {

// The registration and attachment settings of the Dependency-Track plug-in.
constexpr const char* kDependencyTrackRegistration = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["instanceURI", "apiKey"],
  "properties": {
    "instanceURI": {"type": "string", "format": "uri", "description": "The URL of the Dependency-Track instance"},
    "apiKey": {"type": "string", "writeOnly": true, "description": "The API key to use for authentication"},
    "allowAutoCreate": {"type": "boolean", "default": false, "description": "Support of creating projects on demand"}
  },
  "additionalProperties": false
})";

constexpr const char* kDependencyTrackAttachment = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["projectName"],
  "properties": {
    "projectName": {"type": "string", "minLength": 1, "description": "The name of the project to create or update"},
    "filter": {"type": "string", "description": "Comma-separated annotations key=value that a material or attestation must carry"}
  },
  "additionalProperties": false
})";

}  // namespace

FakeAvailableIntegration DependencyTrackIntegration() {
  return {"dependency-track",
          "1.2",
          "Send CycloneDX SBOMs to your Dependency-Track instance",
          kDependencyTrackRegistration,
          kDependencyTrackAttachment,
          {"SBOM_CYCLONEDX_JSON"}};
}

void InstallAdmin(FakeServer& cp, std::shared_ptr<Model> model, AdminOptions opts) {
  {
    std::lock_guard l(model->mu);
    auto now = Clock::now();
    FakeOrg* org = model->OrgByName(opts.org);
    if (!org) {
      FakeOrg o;
      o.item.set_id(NewUUID());
      o.item.set_name(opts.org);
      *o.item.mutable_created_at() = TimestampOf(now);
      model->orgs.push_back(o);
      org = &model->orgs.back();
    }
    std::string org_id = org->item.id();
    struct Seed {
      const char* id;
      std::string email;
      const char* first;
      const char* last;
      int role;
    } seeds[] = {{"u-1", opts.email, "", "", pb::MEMBERSHIP_ROLE_ORG_OWNER},
                 {"u-2", "admin@example.com", "Ada", "Admin", pb::MEMBERSHIP_ROLE_ORG_ADMIN},
                 {"u-3", "viewer@example.com", "Vic", "Viewer", pb::MEMBERSHIP_ROLE_ORG_VIEWER}};
    for (const auto& s : seeds) {
      if (!model->UserByID(s.id)) model->users.push_back({s.id, s.email, s.first, s.last, now});
      if (!model->Membership(org_id, s.id))
        model->memberships.push_back({NewUUID(), org_id, s.id, s.role, true, now, now});
    }
    FakeCASBackend b;
    b.org_id = org_id;
    b.item.set_id(NewUUID());
    b.item.set_name("default");
    b.item.set_location(opts.cas_location);
    b.item.set_provider("OCI");
    b.item.set_description("the local artifact store");
    b.item.set_default_(true);
    b.item.set_validation_status(pb::CASBackendItem::VALIDATION_STATUS_OK);
    *b.item.mutable_created_at() = TimestampOf(now);
    *b.item.mutable_validated_at() = TimestampOf(now);
    model->cas_backends.push_back(b);
    model->available.push_back(DependencyTrackIntegration());
    model->enforce = true;
  }
  detail::InstallWorkflowService(cp, model);
  detail::InstallWorkflowRunService(cp, model);
  detail::InstallContractService(cp, model);
  detail::InstallOrganizationServices(cp, model);
  detail::InstallAPITokenService(cp, model);
  detail::InstallCASBackendService(cp, model);
  detail::InstallIntegrationsService(cp, model);
  detail::InstallProjectService(cp, model);
  // Every call but the status service's needs a valid token: a revoked one
  // is refused everywhere.
  cp.SetCallGate([model](const RecordedCall& call, std::string*) {
    if (call.method.starts_with("/controlplane.v1.StatusService/")) return grpc::Status::OK;
    std::lock_guard l(model->mu);
    Caller c;
    return model->Authorize(call, Access::kAny, &c);
  });
}

}  // namespace qb::fakecp
