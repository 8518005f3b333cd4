// Integrations in the fake control plane: the available fan-out plug-ins,
// registrations and attachments, each configuration checked against the
// plug-in's schema; settings a schema marks writeOnly are kept and never
// answered.
#include <google/protobuf/util/json_util.h>

#include <set>

#include "controlplane/v1/integrations.pb.h"
#include "fakecp/admin_fake.h"
#include "jsonschema/jsonschema.h"

namespace qb::fakecp::detail {

namespace pb = controlplane::v1;

// Compiles the schema afresh on each call and validates the configuration against it. The two
// kinds of failure stay apart: a schema that cannot be loaded or compiled is the plug-in's problem
// and answers INTERNAL, a configuration that does not fit it is the caller's and answers
// INVALID_ARGUMENT with the validator's message.
grpc::Status CheckConfig(const std::string& schema, const base::Json& config) {
  // With kAssert a "format" keyword in the schema can reject a value; as a mere annotation it
  // would let malformed values through.
  jsonschema::Compiler compiler({.format = jsonschema::FormatMode::kAssert});
  if (auto st = compiler.AddResource("schema.json", schema); !st)
    return grpc::Status(grpc::StatusCode::INTERNAL, "bad plug-in schema");
  // The name only ties this call to the resource added above; no file is read.
  auto compiled = compiler.Compile("schema.json");
  if (!compiled) return grpc::Status(grpc::StatusCode::INTERNAL, "bad plug-in schema");
  if (auto st = compiled->Validate(jsonschema::FromJson(config)); !st)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "invalid configuration: " + st.error().Message());
  return grpc::Status::OK;
}

// Collects the names of writeOnly settings among the top-level "properties" only; nested ones are
// not searched. {"properties":{"token":{"writeOnly":true},"url":{}}} gives {"token"}. A schema
// that does not parse, or is not an object, gives an empty set, and Answered then hides nothing.
static std::set<std::string> WriteOnly(const std::string& schema) {
  std::set<std::string> out;
  auto j = base::ParseJSON(schema);
  if (!j || !j->is_object()) return out;
  if (auto p = j->find("properties"); p != j->end() && p->is_object())
    for (const auto& [name, sub] : p->items())
      if (sub.is_object() && sub.value("writeOnly", false)) out.insert(name);
  return out;
}

// Erases the writeOnly settings from a copy, so the stored configuration keeps them. Every
// configuration that leaves the service has to pass through here with the schema it was checked
// against. The configuration must be a JSON object, which ConfigOf provides, because names are
// erased by key.
std::string Answered(const base::Json& config, const std::string& schema) {
  base::Json shown = config;
  for (const auto& name : WriteOnly(schema)) shown.erase(name);
  return shown.dump();
}

namespace {

// Goes from the protobuf Struct to JSON text and back, to get the type that the schema check and
// the model use. If either step fails the result is an empty object, so it is then up to
// CheckConfig whether the missing settings matter.
base::Json ConfigOf(const google::protobuf::Struct& s) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(s, &text).ok()) return base::Json::object();
  auto j = base::ParseJSON(text);
  return j ? *j : base::Json::object();
}

// Finds a plug-in by name, which is also what a registration keeps as its kind. The pointer leads
// into the model's list; null means that no such plug-in is available.
const FakeAvailableIntegration* Available(Model& m, const std::string& name) {
  for (const auto& a : m.available)
    if (a.name == name) return &a;
  return nullptr;
}

// Names are unique within an organisation, not across them, so both are compared. Register relies
// on a null result here to keep them unique.
FakeRegistration* Registration(Model& m, const std::string& org, const std::string& name) {
  for (auto& r : m.registrations)
    if (r.org_id == org && r.name == name) return &r;
  return nullptr;
}

// Looks the plug-in up again by kind, since the schema that says which settings to hide is not
// stored with the registration.
pb::RegisteredIntegrationItem RegistrationMessage(Model& m, const FakeRegistration& r) {
  pb::RegisteredIntegrationItem out;
  out.set_id(r.id);
  out.set_name(r.name);
  out.set_kind(r.kind);
  out.set_description(r.description);
  *out.mutable_created_at() = TimestampOf(r.created_at);
  const FakeAvailableIntegration* a = Available(m, r.kind);
  out.set_config(Answered(r.config, a ? a->registration_schema : ""));
  return out;
}

// An attachment holds only the ids of its registration and workflow, so both are joined in here.
// Two schemas are in play: the nested integration is masked by the plug-in's registration schema,
// the attachment's own configuration by its attachment schema. The configuration is set only when
// the registration is found, which Deregister ensures by refusing while attachments exist.
pb::IntegrationAttachmentItem AttachmentMessage(Model& m, const FakeAttachment& a) {
  pb::IntegrationAttachmentItem out;
  out.set_id(a.id);
  *out.mutable_created_at() = TimestampOf(a.created_at);
  for (const auto& r : m.registrations)
    if (r.id == a.registration_id) {
      *out.mutable_integration() = RegistrationMessage(m, r);
      const FakeAvailableIntegration* av = Available(m, r.kind);
      out.set_config(Answered(a.config, av ? av->attachment_schema : ""));
    }
  for (const auto& w : m.workflows)
    if (w.id == a.workflow_id) *out.mutable_workflow() = m.WorkflowMessage(w);
  return out;
}

}  // namespace

// Registers one handler per procedure, each with the access level it asks for: kOrgRead for lists
// and descriptions, kOrgWrite for changes. Apart from ListAvailable, whose catalogue is common to
// all organisations, every handler narrows its work to the caller's org_id, so records of another
// organisation look as if they did not exist.
void InstallIntegrationsService(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string s = "/controlplane.v1.IntegrationsService/";
  Serve<pb::IntegrationsServiceListAvailableRequest, pb::IntegrationsServiceListAvailableResponse>(
      cp, model, s + "ListAvailable", Access::kOrgRead,
      [](Model& m, const Caller&, const auto&, auto* resp) {
        for (const auto& a : m.available) {
          auto* it = resp->add_result();
          it->set_name(a.name);
          it->set_version(a.version);
          it->set_description(a.description);
          it->mutable_fanout()->set_registration_schema(a.registration_schema);
          it->mutable_fanout()->set_attachment_schema(a.attachment_schema);
          for (const auto& k : a.subscribed_materials)
            it->mutable_fanout()->add_subscribed_materials(k);
        }
        return grpc::Status::OK;
      });
  Serve<pb::IntegrationsServiceRegisterRequest, pb::IntegrationsServiceRegisterResponse>(
      cp, model, s + "Register", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        // The checks run in a fixed order: unknown plug-in, name already taken, configuration
        // against the schema. Nothing is stored until all three pass.
        const FakeAvailableIntegration* a = Available(m, req.plugin_id());
        if (!a) return NotFound("integration " + req.plugin_id());
        if (Registration(m, c.org_id, req.name()))
          return AlreadyExists("integration " + req.name());
        base::Json config = ConfigOf(req.config());
        if (auto st = CheckConfig(a->registration_schema, config); !st.ok()) return st;
        // The configuration is stored whole, writeOnly settings included, while the answer built
        // from the new record leaves them out.
        m.registrations.push_back(
            {NewUUID(), c.org_id, req.name(), a->name, req.description(), config, Clock::now()});
        *resp->mutable_result() = RegistrationMessage(m, m.registrations.back());
        return grpc::Status::OK;
      });
  Serve<pb::IntegrationsServiceDeregisterRequest, pb::IntegrationsServiceDeregisterResponse>(
      cp, model, s + "Deregister", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeRegistration* r = Registration(m, c.org_id, req.name());
        if (!r) return NotFound("integration " + req.name());
        // Removing a registration that is still attached would leave attachments pointing at an id
        // that no longer resolves, so they must be detached first.
        for (const auto& a : m.attachments)
          if (a.registration_id == r->id)
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                "integration " + req.name() + " is attached to workflows");
        // Copied because r points into the list being erased from; comparing through r could read
        // a moved or destroyed element.
        std::string id = r->id;
        std::erase_if(m.registrations, [&](const FakeRegistration& x) { return x.id == id; });
        return grpc::Status::OK;
      });
  Serve<pb::IntegrationsServiceDescribeRegistrationRequest,
        pb::IntegrationsServiceDescribeRegistrationResponse>(
      cp, model, s + "DescribeRegistration", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeRegistration* r = Registration(m, c.org_id, req.name());
        if (!r) return NotFound("integration " + req.name());
        *resp->mutable_result() = RegistrationMessage(m, *r);
        return grpc::Status::OK;
      });
  Serve<pb::IntegrationsServiceListRegistrationsRequest,
        pb::IntegrationsServiceListRegistrationsResponse>(
      cp, model, s + "ListRegistrations", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto&, auto* resp) {
        for (const auto& r : m.registrations)
          if (r.org_id == c.org_id) *resp->add_result() = RegistrationMessage(m, r);
        return grpc::Status::OK;
      });
  Serve<pb::IntegrationsServiceAttachRequest, pb::IntegrationsServiceAttachResponse>(
      cp, model, s + "Attach", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        // The registration and the workflow are both looked up in the caller's organisation, so an
        // attachment cannot join records of two organisations.
        FakeRegistration* r = Registration(m, c.org_id, req.integration_name());
        if (!r) return NotFound("integration " + req.integration_name());
        FakeWorkflow* w = m.Workflow(c.org_id, req.workflow_name(), req.project_name());
        if (!w) return NotFound("workflow " + req.project_name() + "/" + req.workflow_name());
        const FakeAvailableIntegration* a = Available(m, r->kind);
        base::Json config = ConfigOf(req.config());
        if (a)
          if (auto st = CheckConfig(a->attachment_schema, config); !st.ok()) return st;
        // Only ids are kept, with the configuration as given. Nothing looks for an earlier
        // attachment of the same pair, so attaching twice gives two records with different ids,
        // each to be detached by its own.
        m.attachments.push_back({NewUUID(), c.org_id, r->id, w->id, config, Clock::now()});
        *resp->mutable_result() = AttachmentMessage(m, m.attachments.back());
        return grpc::Status::OK;
      });
  Serve<pb::IntegrationsServiceDetachRequest, pb::IntegrationsServiceDetachResponse>(
      cp, model, s + "Detach", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        // The organisation is part of the condition, so the id of another organisation's
        // attachment removes nothing and answers NOT_FOUND like an unknown one.
        auto n = std::erase_if(m.attachments, [&](const FakeAttachment& a) {
          return a.id == req.id() && a.org_id == c.org_id;
        });
        if (n == 0) return NotFound("attachment " + req.id());
        return grpc::Status::OK;
      });
  Serve<pb::ListAttachmentsRequest, pb::ListAttachmentsResponse>(
      cp, model, s + "ListAttachments", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        for (const auto& a : m.attachments) {
          if (a.org_id != c.org_id) continue;
          // The request filters by names but an attachment knows only a workflow id, so the match
          // goes through the workflows. An empty workflow name takes every workflow of the
          // project: project "shop" alone lists the attachments of both "build" and "release". The
          // project name has no such wildcard and must be equal.
          bool match = false;
          for (const auto& w : m.workflows)
            if (w.id == a.workflow_id && w.project == req.project_name() &&
                (req.workflow_name().empty() || w.name == req.workflow_name()))
              match = true;
          if (match) *resp->add_result() = AttachmentMessage(m, a);
        }
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakecp::detail
