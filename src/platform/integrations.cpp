#include "platform/integrations.h"
#include "base/json.h"

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "admin/organization.h"
#include "admin/workflow.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "frame/settings.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

struct IntegrationName {
  const char* name;
  int value;
};

const IntegrationName kTriggerNames[] = {
    {"system-events", pb::ATTACHMENT_TRIGGER_TYPE_SYSTEM_EVENTS},
    {"product-compliance", pb::ATTACHMENT_TRIGGER_TYPE_PRODUCT_COMPLIANCE},
    {"product-releases", pb::ATTACHMENT_TRIGGER_TYPE_PRODUCT_RELEASES},
    {"finding-created", pb::ATTACHMENT_TRIGGER_TYPE_FINDING_CREATED},
    {"assessment-revision-proposed", pb::ATTACHMENT_TRIGGER_TYPE_ASSESSMENT_REVISION_PROPOSED},
    {"remediation-pr-created", pb::ATTACHMENT_TRIGGER_TYPE_REMEDIATION_PR_CREATED},
    {"remediation-already-fixed", pb::ATTACHMENT_TRIGGER_TYPE_REMEDIATION_ALREADY_FIXED},
};
const IntegrationName kTargetNames[] = {
    {"organization", pb::INTEGRATION_SERVICE_TARGET_ORGANIZATION},
    {"product", pb::INTEGRATION_SERVICE_TARGET_PRODUCT},
    {"project", pb::INTEGRATION_SERVICE_TARGET_PROJECT},
    {"workflow", pb::INTEGRATION_SERVICE_TARGET_WORKFLOW},
};

template <size_t N>
std::optional<int> IntegrationValueOf(const IntegrationName (&table)[N], const std::string& name) {
  for (const auto& n : table)
    if (name == n.name) return n.value;
  return std::nullopt;
}

template <size_t N>
std::string IntegrationNameOf(const IntegrationName (&table)[N],
                              const google::protobuf::EnumDescriptor* d, int v) {
  for (const auto& n : table)
    if (n.value == v) return n.name;
  if (const auto* value = d->FindValueByNumber(v)) return value->name();
  return std::to_string(v);
}

// A JSON object, or the reason it is not one.
base::Result<base::Json> ConfigObjectOf(const std::string& bytes) {
  auto j = base::ParseJSON(bytes);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the options are no JSON object");
  return *j;
}

base::Json IntegrationTimeOrNull(const std::optional<base::TimePoint>& t) {
  return t ? base::Json(TimeText(*t)) : base::Json(nullptr);
}

base::Json IntegrationSchemaOrNull(const std::optional<admin::JSONSchema>& s) {
  return s ? admin::ToJson(*s) : base::Json(nullptr);
}

admin::JSONSchema IntegrationSchemaOf(const std::string& raw) {
  admin::JSONSchema s;
  // Printed as JSON text: bytes that are no UTF-8 could not be written (and
  // no such schema compiles anyway).
  s.raw = base::ToValidUtf8(raw);
  // A schema that does not compile is kept as its text alone.
  if (auto compiled = admin::CompileJSONSchema(raw)) {
    s.parsed = std::move(*compiled);
    (void)admin::CalculatePropertiesMap(*s.parsed, &s.properties);
  }
  return s;
}

// SortedJSON at every depth, as maps are written by peers that read these.
nlohmann::json SortedJSON(const base::Json& j) {
  if (j.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : j.items()) out[k] = SortedJSON(v);
    return out;
  }
  if (j.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : j) out.push_back(SortedJSON(v));
    return out;
  }
  return nlohmann::json::parse(j.dump());
}

}  // namespace

base::Result<pb::AttachmentTriggerType> ParseTriggerName(const std::string& name) {
  auto v = IntegrationValueOf(kTriggerNames, name);
  if (!v) return base::Failf("unknown trigger {}", base::Quote(name));
  return static_cast<pb::AttachmentTriggerType>(*v);
}

base::Result<pb::IntegrationServiceTarget> ParseTargetTypeName(const std::string& name) {
  auto v = IntegrationValueOf(kTargetNames, name);
  if (!v) return base::Failf("unsupported target type {}", base::Quote(name));
  return static_cast<pb::IntegrationServiceTarget>(*v);
}

std::string TriggerName(int v) {
  return IntegrationNameOf(kTriggerNames, pb::AttachmentTriggerType_descriptor(), v);
}
std::string TargetTypeName(int v) {
  return IntegrationNameOf(kTargetNames, pb::IntegrationServiceTarget_descriptor(), v);
}

base::Result<std::string> CompactSortedJSON(const std::map<std::string, base::Json>& table) {
  try {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : table) out[k] = SortedJSON(v);
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::JsonExceptionText(e));
  }
}

base::Json ToJson(const AttachedIntegrationItem& v) {
  base::Json j = {{"id", v.id},
                  {"registrationID", v.registration_id},
                  {"integrationID", v.integration_id},
                  {"targetType", v.target_type},
                  {"targetID", v.target_id}};
  if (v.config && !v.config->empty()) j["config"] = *v.config;
  if (!v.triggers.empty()) j["triggers"] = v.triggers;
  if (v.registration_error) j["registrationError"] = *v.registration_error;
  j["createdAt"] = IntegrationTimeOrNull(v.created_at);
  j["updatedAt"] = IntegrationTimeOrNull(v.updated_at);
  if (v.registration) j["registration"] = admin::ToJson(*v.registration);
  return j;
}

base::Json ToJson(const AttachedIntegrationListResult& v) {
  return {{"result", detail::ListJson(v.result)}};
}
base::Json ToJson(const AttachedIntegrationDescribeResult& v) {
  return {{"result", ToJson(v.result)}};
}

base::Json ToJson(const AvailableIntegrationItem& v) {
  base::Json j = {{"id", v.id}, {"version", v.version}};
  if (!v.description.empty()) j["description"] = v.description;
  j["registration"] = IntegrationSchemaOrNull(v.registration);
  j["attachment"] = IntegrationSchemaOrNull(v.attachment);
  j["subscribedInputs"] =
      v.subscribed_inputs ? base::Json(*v.subscribed_inputs) : base::Json(nullptr);
  return j;
}

base::Json ToJson(const AvailableIntegrationListResult& v) {
  return {{"result", detail::ListJson(v.result)}};
}
base::Json ToJson(const AvailableIntegrationDescribeResult& v) {
  return {{"result", ToJson(v.result)}};
}

base::Result<AttachedIntegrationItem> AttachmentOf(const pb::IntegrationAttachment* a) {
  if (!a) return base::Fail("nil input");
  AttachedIntegrationItem out;
  out.id = a->id();
  out.registration_id = a->registration_id();
  out.integration_id = a->integration_id();
  out.target_type = TargetTypeName(a->target_type());
  out.target_id = a->target_id();
  if (!a->config().empty()) {
    auto obj = ConfigObjectOf(a->config());
    if (!obj)
      return base::Fail(
          base::Wrapf(obj.error(), "unmarshal attachment config for {}: {}", a->id()));
    out.config = std::move(*obj);
  }
  for (int t : a->triggers()) out.triggers.push_back(TriggerName(t));
  if (a->has_registration_error()) out.registration_error = a->registration_error();
  if (a->has_created_at()) out.created_at = TimeValue(&a->created_at());
  if (a->has_updated_at()) out.updated_at = TimeValue(&a->updated_at());
  return out;
}

base::Result<AvailableIntegrationItem> AvailableIntegrationOf(const pb::Integration* i) {
  if (!i) return base::Fail("nil input");
  AvailableIntegrationItem out;
  out.id = i->id();
  out.version = i->version();
  out.description = i->description();
  if (!i->registration_schema().empty())
    out.registration = IntegrationSchemaOf(i->registration_schema());
  if (!i->attachment_schema().empty()) out.attachment = IntegrationSchemaOf(i->attachment_schema());
  if (!i->kinds().empty()) out.subscribed_inputs.emplace(i->kinds().begin(), i->kinds().end());
  return out;
}

base::Result<admin::RegisteredIntegrationItem> RegisteredIntegrationOf(
    const pb::IntegrationRegistration* r) {
  if (!r) return base::Fail("nil input");
  admin::RegisteredIntegrationItem out;
  out.id = r->id();
  out.name = r->name();
  out.kind = r->integration_id();
  out.description = r->description();
  if (r->has_created_at())
    if (auto t = TimeValue(&r->created_at())) out.created_at = *t;
  out.config = nullptr;
  if (!r->config().empty()) {
    auto obj = ConfigObjectOf(r->config());
    if (!obj)
      return base::Fail(
          base::Wrapf(obj.error(), "failed to unmarshal config for integration {}: {}", r->id()));
    out.config = std::move(*obj);
  }
  return out;
}

base::Result<AvailableIntegrationListResult> AvailableIntegrationList::Run(
    const base::Context& ctx) const {
  auto client = TRY(cfg_.GetIntegrationsClient());
  auto resp = TRY(client->List(ctx, {}));
  AvailableIntegrationListResult out;
  for (const auto& i : resp.integrations()) out.result.push_back(TRY(AvailableIntegrationOf(&i)));
  return out;
}

base::Result<std::optional<AvailableIntegrationDescribeResult>> AvailableIntegrationDescribe::Run(
    const base::Context& ctx, const std::string& id) const {
  auto client = TRY(cfg_.GetIntegrationsClient());
  auto resp = TRY(client->List(ctx, {}));
  for (const auto& i : resp.integrations())
    if (i.id() == id) return AvailableIntegrationDescribeResult{TRY(AvailableIntegrationOf(&i))};
  return std::optional<AvailableIntegrationDescribeResult>();
}

base::Result<admin::RegisteredIntegrationItem> RegisteredIntegrationAdd::Run(
    const base::Context& ctx, const std::string& integration_id, const std::string& name,
    const std::string& description, const std::map<std::string, base::Json>& options) const {
  pb::IntegrationsServiceRegisterRequest req;
  req.set_integration_id(integration_id);
  req.set_name(name);
  req.set_description(description);
  req.set_target_type(pb::INTEGRATION_SERVICE_TARGET_ORGANIZATION);
  if (!options.empty()) {
    auto config = CompactSortedJSON(options);
    if (!config) return base::Fail(base::Wrap("failed to marshal config", config.error()));
    req.set_config(*config);
  }
  auto client = TRY(cfg_.GetIntegrationsClient());
  auto resp = TRY(client->Register(ctx, req));
  return RegisteredIntegrationOf(resp.has_registration() ? &resp.registration() : nullptr);
}

base::Result<std::vector<admin::RegisteredIntegrationItem>> RegisteredIntegrationList::Run(
    const base::Context& ctx) const {
  auto client = TRY(cfg_.GetIntegrationsClient());
  auto resp = TRY(client->ListRegistrations(ctx, {}));
  std::vector<admin::RegisteredIntegrationItem> out;
  for (const auto& r : resp.registrations()) out.push_back(TRY(RegisteredIntegrationOf(&r)));
  return out;
}

base::Result<admin::RegisteredIntegrationItem> RegisteredIntegrationDescribe::Run(
    const base::Context& ctx, const std::string& id) const {
  auto client = TRY(cfg_.GetIntegrationsClient());
  pb::IntegrationsServiceDescribeRegistrationRequest req;
  req.set_registration_id(id);
  auto resp = TRY(client->DescribeRegistration(ctx, req));
  return RegisteredIntegrationOf(resp.has_registration() ? &resp.registration() : nullptr);
}

base::Status RegisteredIntegrationDelete::Run(const base::Context& ctx,
                                              const std::string& id) const {
  auto client = TRY(cfg_.GetIntegrationsClient());
  pb::IntegrationsServiceUnregisterRequest req;
  req.set_registration_id(id);
  TRY(client->Unregister(ctx, req));
  return base::Ok();
}

base::Result<AttachedIntegrationItem> AttachedIntegrationAttach::Run(
    const base::Context& ctx, const AttachedIntegrationAttachOpts& opts) const {
  pb::IntegrationServiceTarget target = TRY(ParseTargetTypeName(opts.target_type));
  pb::IntegrationsServiceAttachRequest req;
  req.set_registration_id(opts.registration_id);
  req.set_target_type(target);
  req.set_target_id(opts.target_id);
  for (const auto& t : opts.triggers) req.add_triggers(TRY(ParseTriggerName(t)));
  auto config = CompactSortedJSON(opts.config.value_or(std::map<std::string, base::Json>{}));
  if (!config) return base::Fail(base::Wrap("marshal attachment config", config.error()));
  req.set_config(*config);
  auto client = TRY(cfg_.GetIntegrationsClient());
  auto resp = TRY(client->Attach(ctx, req));
  return AttachmentOf(resp.has_attachment() ? &resp.attachment() : nullptr);
}

base::Result<AttachedIntegrationDescribeResult> AttachedIntegrationDescribe::Run(
    const base::Context& ctx, const std::string& id) const {
  auto client = TRY(cfg_.GetIntegrationsClient());
  pb::IntegrationsServiceDescribeAttachmentRequest req;
  req.set_attachment_id(id);
  auto resp = TRY(client->DescribeAttachment(ctx, req));
  return AttachedIntegrationDescribeResult{
      TRY(AttachmentOf(resp.has_attachment() ? &resp.attachment() : nullptr))};
}

base::Status AttachedIntegrationDetach::Run(const base::Context& ctx, const std::string& id) const {
  auto client = TRY(cfg_.GetIntegrationsClient());
  pb::IntegrationsServiceDetachRequest req;
  req.set_attachment_id(id);
  TRY(client->Detach(ctx, req));
  return base::Ok();
}

base::Result<AttachedIntegrationListResult> AttachedIntegrationList::Run(
    const base::Context& ctx, const std::string& target_type, const std::string& target_id) const {
  pb::IntegrationServiceTarget target = TRY(ParseTargetTypeName(target_type));
  auto client = TRY(cfg_.GetIntegrationsClient());
  pb::IntegrationsServiceListAttachmentsRequest req;
  req.set_target_type(target);
  req.set_target_id(target_id);
  auto resp = TRY(client->ListAttachments(ctx, req));
  AttachedIntegrationListResult out;
  for (const auto& a : resp.attachments()) out.result.push_back(TRY(AttachmentOf(&a)));
  if (out.result.empty()) return out;
  // The registrations only add detail: the list stands without them.
  auto enrich = [&]() -> base::Status {
    auto regs = TRY(client->ListRegistrations(ctx, {}));
    std::map<std::string, const pb::IntegrationRegistration*> by_id;
    for (const auto& r : regs.registrations()) by_id[r.id()] = &r;
    for (auto& item : out.result) {
      auto it = by_id.find(item.registration_id);
      if (it == by_id.end()) continue;
      item.registration = TRY(RegisteredIntegrationOf(it->second));
    }
    return base::Ok();
  };
  if (auto st = enrich(); !st)
    cfg_.Logger().Debug("failed to enrich attachments with registration details",
                        {{"error", st.error()}});
  return out;
}

base::Result<std::string> ResolveProjectByName(const base::Context& ctx,
                                               const platformapi::ProjectsServiceClient& projects,
                                               const std::string& name) {
  pb::ProjectsServiceDescribeRequest req;
  req.set_project_name(name);
  auto resp = projects.Describe(ctx, req);
  if (!resp)
    return base::Fail(base::Wrapf(resp.error(), "describe project {}: {}", base::Quote(name)));
  if (!resp->has_project()) return base::Failf("project {} not found", base::Quote(name));
  return resp->project().id();
}

base::Result<pb::IntegrationRegistration> ResolveRegistrationByName(
    const base::Context& ctx, const platformapi::IntegrationsServiceClient& integrations,
    const std::string& name) {
  auto resp = TRY_WRAP("list registrations", integrations.ListRegistrations(ctx, {}));
  for (const auto& r : resp.registrations())
    if (r.name() == name) return r;
  return base::Failf("registered integration {} not found", base::Quote(name));
}

base::Result<std::string> ResolveCurrentOrgID(const base::Context&, const ActionOpts& cfg) {
  if (!cfg.global) return base::Fail("base action options are required");
  std::string org = frame::Settings::Global().GetString("organization");
  auto memberships = TRY_WRAP("list memberships", admin::MembershipListOrgs(*cfg.global));
  for (const auto& m : memberships) {
    if (m.org.id.empty()) continue;
    if (!org.empty() ? m.org.name == org : m.current) return m.org.id;
  }
  if (!org.empty()) return base::Failf("no membership found for organization {}", base::Quote(org));
  return base::Fail("could not resolve current organization (no default membership)");
}

base::Result<std::string> ResolveWorkflowByName(const base::Context&, const ActionOpts& cfg,
                                                const std::string& project,
                                                const std::string& workflow) {
  if (!cfg.global) return base::Fail("base action options are required");
  auto w = admin::WorkflowDescribe(*cfg.global, workflow, project);
  if (!w)
    return base::Fail(base::Wrapf(w.error(), "describe workflow {} in project {}: {}",
                                  base::Quote(workflow), base::Quote(project)));
  if (w->id.empty())
    return base::Failf("workflow {} not found in project {}", base::Quote(workflow),
                       base::Quote(project));
  return w->id;
}

}  // namespace qb::platform
