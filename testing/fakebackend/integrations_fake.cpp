// IntegrationsService of the backend: the integrations on offer, the
// organisation's registrations (always of the organisation) and their
// attachments to targets with triggers. Settings are checked against the
// integration's schemas; what a schema marks writeOnly is kept and never
// answered.
#include "fakebackend/serve.h"
#include "fakebackend/services.h"
#include "fakecp/admin_fake.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kIntegrations = "/backend.v1.IntegrationsService/";

const FakeIntegration* IntegrationOf(const Model& m, const std::string& id) {
  for (const auto& i : m.integrations)
    if (i.item.id() == id) return &i;
  return nullptr;
}

// The settings of a request: none, or a JSON object checked by the schema.
Status CheckedConfig(const std::string& bytes, const std::string& schema, base::Json* out) {
  *out = base::Json::object();
  if (!bytes.empty()) {
    auto j = base::ParseJSON(bytes);
    if (!j || !j->is_object())
      return Status(StatusCode::INVALID_ARGUMENT, "config must be a JSON object");
    *out = *j;
  }
  if (schema.empty()) return Status::OK;
  return fakecp::detail::CheckConfig(schema, *out);
}

FakeIntegrationRegistration* RegistrationOf(Model& m, const Caller& c, const std::string& id) {
  for (auto& r : m.registrations)
    if (r.org_id == c.org_id && r.item.id() == id) return &r;
  return nullptr;
}

pb::IntegrationRegistration Shown(const Model& m, const FakeIntegrationRegistration& r) {
  pb::IntegrationRegistration out = r.item;
  const FakeIntegration* i = IntegrationOf(m, r.item.integration_id());
  if (!r.item.config().empty())
    if (auto j = base::ParseJSON(r.item.config()))
      out.set_config(fakecp::detail::Answered(*j, i ? i->item.registration_schema() : ""));
  return out;
}

pb::IntegrationAttachment Shown(const Model& m, const FakeIntegrationAttachment& a) {
  pb::IntegrationAttachment out = a.item;
  const FakeIntegration* i = IntegrationOf(m, a.item.integration_id());
  if (!a.item.config().empty())
    if (auto j = base::ParseJSON(a.item.config()))
      out.set_config(fakecp::detail::Answered(*j, i ? i->item.attachment_schema() : ""));
  return out;
}

// The target exists in the caller's organisation.
Status CheckTarget(Model& m, const Caller& c, pb::IntegrationServiceTarget type,
                   const std::string& id) {
  switch (type) {
    case pb::INTEGRATION_SERVICE_TARGET_ORGANIZATION:
      return id.empty() || id == c.org_id ? Status::OK : fakecp::NotFound("organization");
    case pb::INTEGRATION_SERVICE_TARGET_PRODUCT:
      return m.Product(c.org_id, id) ? Status::OK : fakecp::NotFound("product");
    case pb::INTEGRATION_SERVICE_TARGET_PROJECT:
      return m.ProjectByID(c.org_id, id) ? Status::OK : fakecp::NotFound("project");
    case pb::INTEGRATION_SERVICE_TARGET_WORKFLOW:
      for (const auto& w : m.cp().workflows)
        if (w.org_id == c.org_id && w.id == id) return Status::OK;
      return fakecp::NotFound("workflow");
    default:
      return Status(StatusCode::INVALID_ARGUMENT, "unsupported target type");
  }
}

}  // namespace

void InstallIntegrations(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::IntegrationsServiceListRequest, pb::IntegrationsServiceListResponse>(
      server, model, kIntegrations + "List", Access::kOrgRead,
      [](Model& m, const Caller&, const auto&, auto* out) {
        for (const auto& i : m.integrations) *out->add_integrations() = i.item;
        return Status::OK;
      });
  detail::Serve<pb::IntegrationsServiceListRegistrationsRequest,
                pb::IntegrationsServiceListRegistrationsResponse>(
      server, model, kIntegrations + "ListRegistrations", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto&, auto* out) {
        for (const auto& r : m.registrations)
          if (r.org_id == c.org_id) *out->add_registrations() = Shown(m, r);
        return Status::OK;
      });
  detail::Serve<pb::IntegrationsServiceRegisterRequest, pb::IntegrationsServiceRegisterResponse>(
      server, model, kIntegrations + "Register", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        const FakeIntegration* i = IntegrationOf(m, req.integration_id());
        if (!i) return fakecp::NotFound("integration " + req.integration_id());
        for (const auto& r : m.registrations)
          if (r.org_id == c.org_id && r.item.name() == req.name())
            return Status(StatusCode::ALREADY_EXISTS,
                          "registration " + req.name() + " already exists");
        base::Json config;
        if (auto st = CheckedConfig(req.config(), i->item.registration_schema(), &config); !st.ok())
          return st;
        FakeIntegrationRegistration r;
        r.org_id = c.org_id;
        r.item.set_id(fakecp::NewUUID());
        r.item.set_name(req.name());
        r.item.set_description(req.description());
        r.item.set_integration_id(i->item.id());
        r.item.set_target_type(req.target_type());
        r.item.set_target_id(req.target_id().empty() ? c.org_id : req.target_id());
        if (!req.config().empty()) r.item.set_config(config.dump());
        *r.item.mutable_created_at() = detail::Now();
        *r.item.mutable_updated_at() = detail::Now();
        m.registrations.push_back(r);
        // One server, one set of registrations: the control plane's
        // `workflow attached add --integration NAME` finds this one too.
        m.cp().registrations.push_back({.id = r.item.id(),
                                        .org_id = c.org_id,
                                        .name = req.name(),
                                        .kind = i->item.id(),
                                        .description = req.description(),
                                        .config = config,
                                        .created_at = fakecp::Clock::now()});
        *out->mutable_registration() = Shown(m, r);
        return Status::OK;
      });
  detail::Serve<pb::IntegrationsServiceDescribeRegistrationRequest,
                pb::IntegrationsServiceDescribeRegistrationResponse>(
      server, model, kIntegrations + "DescribeRegistration", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeIntegrationRegistration* r = RegistrationOf(m, c, req.registration_id());
        if (!r) return fakecp::NotFound("registration");
        *out->mutable_registration() = Shown(m, *r);
        return Status::OK;
      });
  detail::Serve<pb::IntegrationsServiceUnregisterRequest, google::protobuf::Empty>(
      server, model, kIntegrations + "Unregister", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        if (!RegistrationOf(m, c, req.registration_id())) return fakecp::NotFound("registration");
        for (const auto& a : m.attachments)
          if (a.org_id == c.org_id && a.item.registration_id() == req.registration_id())
            return Status(StatusCode::FAILED_PRECONDITION, "the registration has attachments");
        std::erase_if(m.registrations, [&](const FakeIntegrationRegistration& r) {
          return r.org_id == c.org_id && r.item.id() == req.registration_id();
        });
        std::erase_if(m.cp().registrations, [&](const fakecp::FakeRegistration& r) {
          return r.org_id == c.org_id && r.id == req.registration_id();
        });
        return Status::OK;
      });
  detail::Serve<pb::IntegrationsServiceAttachRequest, pb::IntegrationsServiceAttachResponse>(
      server, model, kIntegrations + "Attach", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeIntegrationRegistration* r = RegistrationOf(m, c, req.registration_id());
        if (!r) return fakecp::NotFound("registration");
        if (auto st = CheckTarget(m, c, req.target_type(), req.target_id()); !st.ok()) return st;
        const FakeIntegration* i = IntegrationOf(m, r->item.integration_id());
        base::Json config;
        if (auto st = CheckedConfig(req.config(), i ? i->item.attachment_schema() : "", &config);
            !st.ok())
          return st;
        FakeIntegrationAttachment a;
        a.org_id = c.org_id;
        a.item.set_id(fakecp::NewUUID());
        a.item.set_registration_id(r->item.id());
        a.item.set_target_type(req.target_type());
        a.item.set_target_id(req.target_id());
        a.item.set_config(config.dump());
        a.item.set_integration_id(r->item.integration_id());
        *a.item.mutable_triggers() = req.triggers();
        *a.item.mutable_created_at() = detail::Now();
        *a.item.mutable_updated_at() = detail::Now();
        m.attachments.push_back(a);
        *out->mutable_attachment() = Shown(m, a);
        return Status::OK;
      });
  detail::Serve<pb::IntegrationsServiceDetachRequest, google::protobuf::Empty>(
      server, model, kIntegrations + "Detach", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        auto n = std::erase_if(m.attachments, [&](const FakeIntegrationAttachment& a) {
          return a.org_id == c.org_id && a.item.id() == req.attachment_id();
        });
        return n ? Status::OK : fakecp::NotFound("attachment");
      });
  detail::Serve<pb::IntegrationsServiceListAttachmentsRequest,
                pb::IntegrationsServiceListAttachmentsResponse>(
      server, model, kIntegrations + "ListAttachments", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (const auto& a : m.attachments) {
          if (a.org_id != c.org_id || a.item.target_type() != req.target_type()) continue;
          if (!req.target_id().empty() && a.item.target_id() != req.target_id()) continue;
          *out->add_attachments() = Shown(m, a);
        }
        return Status::OK;
      });
  detail::Serve<pb::IntegrationsServiceDescribeAttachmentRequest,
                pb::IntegrationsServiceDescribeAttachmentResponse>(
      server, model, kIntegrations + "DescribeAttachment", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (const auto& a : m.attachments)
          if (a.org_id == c.org_id && a.item.id() == req.attachment_id()) {
            *out->mutable_attachment() = Shown(m, a);
            return Status::OK;
          }
        return fakecp::NotFound("attachment");
      });
}

}  // namespace qb::fakebackend
