#include "admin/integration.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <fmt/format.h>

#include <algorithm>

#include "admin/context.h"
#include "base/gotext.h"
#include "base/url_credentials.h"
#include "controlplane/v1/integrations.grpc.pb.h"
#include "frame/connection.h"
#include "frame/output.h"

namespace qb::admin {

namespace pb = controlplane::v1;

namespace {

// The configuration bytes as a JSON object; anything else leaves it empty.
base::Json ConfigOf(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  auto j = base::ParseJSON(bytes);
  if (!j || !j->is_object()) return nullptr;
  // Numbers come back as double-precision numbers.
  for (auto& [k, v] : j->items())
    if (v.is_number()) v = v.get<double>();
  return *j;
}

base::Result<google::protobuf::Struct> StructOf(const base::Json& options) {
  google::protobuf::Struct s;
  auto st = google::protobuf::util::JsonStringToMessage(
      (options.is_null() ? base::Json::object() : options).dump(), &s);
  if (!st.ok()) return base::Failf("failed to parse arguments: {}", st.ToString());
  return s;
}

std::string ValueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatFloat(v.get<double>());
  if (v.is_null()) return "<nil>";
  return v.dump();
}

std::string ConfigLines(const base::Json& config, bool hide_empty) {
  std::string out;
  if (!config.is_object()) return out;
  for (const auto& [k, v] : config.items()) {
    if (hide_empty && v.is_string() && v.get<std::string>().empty()) continue;
    if (!out.empty()) out += "\n";
    out += k + ": " + ValueText(v);
  }
  return out;
}

void CollectWriteOnly(const base::Json& node, std::set<std::string>* out, int depth) {
  if (depth > 64) return;
  if (node.is_object()) {
    if (auto p = node.find("properties"); p != node.end() && p->is_object()) {
      for (const auto& [name, sub] : p->items()) {
        if (sub.is_object())
          if (auto w = sub.find("writeOnly"); w != sub.end() && w->is_boolean() && w->get<bool>())
            out->insert(name);
      }
    }
    for (const auto& [k, v] : node.items()) CollectWriteOnly(v, out, depth + 1);
  } else if (node.is_array()) {
    for (const auto& v : node) CollectWriteOnly(v, out, depth + 1);
  }
}

}  // namespace

bool IsSecretOptionName(const std::string& name) {
  std::string l = base::AsciiLower(name);
  for (const char* word : {"secret", "password", "token", "apikey"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

std::set<std::string> WriteOnlyProperties(const std::string& raw_schema) {
  std::set<std::string> out;
  if (auto j = base::ParseJSON(raw_schema)) CollectWriteOnly(*j, &out, 0);
  return out;
}

namespace {

// The passwords of the URLs among a configuration's texts, at any depth.
void MaskUrlPasswordsIn(base::Json& v) {
  if (v.is_string()) {
    std::string masked = base::MaskUrlPasswords(v.get_ref<const std::string&>());
    if (masked != v.get_ref<const std::string&>()) v = std::move(masked);
  } else if (v.is_structured()) {
    for (auto& e : v) MaskUrlPasswordsIn(e);
  }
}

}  // namespace

base::Json RedactConfig(const base::Json& config, const std::set<std::string>& write_only) {
  if (!config.is_object()) return config;
  base::Json out = config;
  for (auto& [k, v] : out.items()) {
    bool empty = v.is_string() && v.get<std::string>().empty();
    if (!empty && (write_only.count(k) || IsSecretOptionName(k))) {
      v = kRedacted;
      continue;
    }
    // An address such as instanceURI may hold a password of its own.
    MaskUrlPasswordsIn(v);
  }
  return out;
}

base::Json ToJson(const AvailableIntegrationItem& v) {
  base::Json j = {{"name", v.name}, {"version", v.version}};
  if (!v.description.empty()) j["description"] = v.description;
  j["registration"] = ToJson(v.registration);
  j["attachment"] = ToJson(v.attachment);
  j["subscribedInputs"] =
      v.subscribed_inputs.empty() ? base::Json(nullptr) : base::Json(v.subscribed_inputs);
  return j;
}

base::Json ToJson(const RegisteredIntegrationItem& v) {
  return {{"id", v.id},
          {"name", v.name},
          {"kind", v.kind},
          {"description", v.description},
          {"createdAt", base::FormatRFC3339Nano(v.created_at)},
          {"config", RedactConfig(v.config, {})}};
}

base::Json ToJson(const AttachedIntegrationItem& v) {
  return {{"id", v.id},
          {"createdAt", base::FormatRFC3339Nano(v.created_at)},
          {"config", RedactConfig(v.config, {})},
          {"integration", ToJson(v.integration)},
          {"workflow", ToJson(v.workflow)}};
}

base::Result<std::optional<AvailableIntegrationItem>> AvailableIntegrationItemOf(
    const pb::IntegrationAvailableItem* m) {
  if (!m) return base::Fail("nil input");
  if (!m->has_fanout()) return std::optional<AvailableIntegrationItem>();
  AvailableIntegrationItem item;
  item.name = m->name();
  item.version = m->version();
  item.description = m->description();
  item.registration.raw = m->fanout().registration_schema();
  item.attachment.raw = m->fanout().attachment_schema();
  auto reg = CompileJSONSchema(item.registration.raw);
  if (!reg) return base::Fail(base::Wrap("failed to compile registration schema", reg.error()));
  item.registration.parsed = std::move(*reg);
  auto att = CompileJSONSchema(item.attachment.raw);
  if (!att) return base::Fail(base::Wrap("failed to compile attachment schema", att.error()));
  item.attachment.parsed = std::move(*att);
  if (auto st = CalculatePropertiesMap(*item.registration.parsed, &item.registration.properties);
      !st)
    return base::Fail(base::Wrap("failed to calculate registration properties", st.error()));
  if (auto st = CalculatePropertiesMap(*item.attachment.parsed, &item.attachment.properties); !st)
    return base::Fail(base::Wrap("failed to calculate attachment properties", st.error()));
  item.subscribed_inputs.assign(m->fanout().subscribed_materials().begin(),
                                m->fanout().subscribed_materials().end());
  return std::optional<AvailableIntegrationItem>(std::move(item));
}

base::Result<RegisteredIntegrationItem> RegisteredIntegrationItemOf(
    const pb::RegisteredIntegrationItem* m) {
  if (!m) return base::Fail("nil input");
  RegisteredIntegrationItem r;
  r.id = m->id();
  r.name = m->name();
  r.kind = m->kind();
  r.description = m->description();
  r.created_at = TimeOf(m->created_at());
  r.config = ConfigOf(m->config());
  return r;
}

base::Result<AttachedIntegrationItem> AttachedIntegrationItemOf(
    const pb::IntegrationAttachmentItem* m) {
  if (!m) return base::Fail("nil input");
  AttachedIntegrationItem a;
  a.integration =
      TRY(RegisteredIntegrationItemOf(m->has_integration() ? &m->integration() : nullptr));
  a.id = m->id();
  a.created_at = TimeOf(m->created_at());
  if (auto w = WorkflowItemOf(m->has_workflow() ? &m->workflow() : nullptr)) a.workflow = *w;
  a.config = ConfigOf(m->config());
  return a;
}

namespace {

// Said on the command's logger: standard output carries only the result,
// which may be JSON.
void LogUnsupported(const frame::ActionsOpts& opts, const pb::IntegrationAvailableItem& m) {
  opts.logger.Info(fmt::format("skipping integration {}, type not supported", m.name()));
}

}  // namespace

base::Result<std::vector<AvailableIntegrationItem>> AvailableIntegrationList(
    const frame::ActionsOpts& opts) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::ListAvailable,
                                           pb::IntegrationsServiceListAvailableRequest{}));
  std::vector<AvailableIntegrationItem> out;
  for (const auto& m : resp.result()) {
    auto item = TRY(AvailableIntegrationItemOf(&m));
    if (item)
      out.push_back(std::move(*item));
    else
      LogUnsupported(opts, m);
  }
  return out;
}

base::Result<std::optional<AvailableIntegrationItem>> AvailableIntegrationDescribe(
    const frame::ActionsOpts& opts, const std::string& name) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::ListAvailable,
                                           pb::IntegrationsServiceListAvailableRequest{}));
  for (const auto& m : resp.result()) {
    if (m.name() != name) continue;
    auto item = TRY(AvailableIntegrationItemOf(&m));
    if (!item) LogUnsupported(opts, m);
    return item;
  }
  return std::optional<AvailableIntegrationItem>();
}

base::Result<std::vector<RegisteredIntegrationItem>> RegisteredIntegrationList(
    const frame::ActionsOpts& opts) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::ListRegistrations,
                                           pb::IntegrationsServiceListRegistrationsRequest{}));
  std::vector<RegisteredIntegrationItem> out;
  for (const auto& m : resp.result()) out.push_back(TRY(RegisteredIntegrationItemOf(&m)));
  return out;
}

base::Result<RegisteredIntegrationItem> RegisteredIntegrationDescribe(
    const frame::ActionsOpts& opts, const std::string& name) {
  if (!opts.cp_connection) return NoConnection();
  pb::IntegrationsServiceDescribeRegistrationRequest req;
  req.set_name(name);
  auto resp =
      TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::DescribeRegistration, req));
  return RegisteredIntegrationItemOf(resp.has_result() ? &resp.result() : nullptr);
}

base::Result<RegisteredIntegrationItem> RegisteredIntegrationAdd(const frame::ActionsOpts& opts,
                                                                 const std::string& integration,
                                                                 const std::string& name,
                                                                 const std::string& description,
                                                                 const base::Json& options) {
  pb::IntegrationsServiceRegisterRequest req;
  req.set_plugin_id(integration);
  req.set_name(name);
  req.set_description(description);
  *req.mutable_config() = TRY(StructOf(options));
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::Register, req));
  return RegisteredIntegrationItemOf(resp.has_result() ? &resp.result() : nullptr);
}

base::Status RegisteredIntegrationDelete(const frame::ActionsOpts& opts, const std::string& name) {
  if (!opts.cp_connection) return NoConnection();
  pb::IntegrationsServiceDeregisterRequest req;
  req.set_name(name);
  TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::Deregister, req));
  return base::Ok();
}

base::Result<std::vector<AttachedIntegrationItem>> AttachedIntegrationList(
    const frame::ActionsOpts& opts, const std::string& project, const std::string& workflow) {
  if (!opts.cp_connection) return NoConnection();
  pb::ListAttachmentsRequest req;
  req.set_project_name(project);
  req.set_workflow_name(workflow);
  auto resp = TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::ListAttachments, req));
  std::vector<AttachedIntegrationItem> out;
  for (const auto& m : resp.result()) out.push_back(TRY(AttachedIntegrationItemOf(&m)));
  return out;
}

base::Result<AttachedIntegrationItem> AttachedIntegrationAdd(const frame::ActionsOpts& opts,
                                                             const std::string& registration,
                                                             const std::string& workflow,
                                                             const std::string& project,
                                                             const base::Json& options) {
  pb::IntegrationsServiceAttachRequest req;
  req.set_workflow_name(workflow);
  req.set_project_name(project);
  req.set_integration_name(registration);
  *req.mutable_config() = TRY(StructOf(options));
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::Attach, req));
  return AttachedIntegrationItemOf(resp.has_result() ? &resp.result() : nullptr);
}

base::Status AttachedIntegrationDelete(const frame::ActionsOpts& opts, const std::string& id) {
  if (!opts.cp_connection) return NoConnection();
  pb::IntegrationsServiceDetachRequest req;
  req.set_id(id);
  TRY(opts.cp_connection->Call(&pb::IntegrationsService::Stub::Detach, req));
  return base::Ok();
}

base::Status AvailableIntegrationListTableOutput(const std::vector<AvailableIntegrationItem>& l) {
  std::ostream& out = frame::Stdout();
  if (l.empty()) {
    out << "there are no integrations available\n";
    return base::Ok();
  }
  auto t = frame::NewTableWriterWithWriter(out);
  t->AppendHeader({"Name", "Version", "Material Requirement", "Description"});
  for (const auto& i : l) {
    std::string inputs;
    for (size_t k = 0; k < i.subscribed_inputs.size(); k++)
      inputs += (k ? ", " : "") + i.subscribed_inputs[k];
    t->AppendRow({i.name, i.version, inputs, i.description});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

base::Status AvailableIntegrationDescribeTableOutput(const std::vector<AvailableIntegrationItem>& l,
                                                     bool full) {
  if (l.size() != 1) return base::Ok();
  const auto& i = l[0];
  TRY(AvailableIntegrationListTableOutput(l));
  TRY(RenderSchemaTable("Registration inputs", i.registration.properties));
  if (full) TRY(RenderSchemaRaw("Registration JSON schema", i.registration.raw));
  TRY(RenderSchemaTable("Attachment inputs", i.attachment.properties));
  if (full) TRY(RenderSchemaRaw("Attachment JSON schema", i.attachment.raw));
  return base::Ok();
}

base::Status RegisteredIntegrationListTableOutput(const std::vector<RegisteredIntegrationItem>& l,
                                                  const std::set<std::string>& write_only) {
  std::ostream& out = frame::Stdout();
  if (l.empty()) {
    out << "there are no third party integrations configured in your organization yet\n";
    return base::Ok();
  }
  if (l.size() > 1) out << "Integrations registered and configured in your organization\n";
  auto t = frame::NewTableWriterWithWriter(out);
  t->AppendHeader({"Name", "Description", "Kind", "Config", "Created At"});
  for (const auto& i : l) {
    t->AppendRow({i.name, i.description, i.kind,
                  ConfigLines(RedactConfig(i.config, write_only), false),
                  base::FormatTableDate(i.created_at)});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

base::Status AttachedIntegrationListTableOutput(const std::vector<AttachedIntegrationItem>& l,
                                                const std::set<std::string>& write_only) {
  std::ostream& out = frame::Stdout();
  if (l.empty()) {
    out << "there are no integrations attached\n";
    return base::Ok();
  }
  if (l.size() > 1) out << "Integrations attached to workflows\n";
  auto t = frame::NewTableWriterWithWriter(out);
  t->AppendHeader({"ID", "Kind", "Config", "Workflow", "Attached At"});
  for (const auto& a : l) {
    base::Json merged =
        a.integration.config.is_object() ? a.integration.config : base::Json::object();
    if (a.config.is_object())
      for (const auto& [k, v] : a.config.items()) merged[k] = v;
    t->AppendRow({a.id, a.integration.kind, ConfigLines(RedactConfig(merged, write_only), true),
                  a.workflow.name, base::FormatTableDate(a.created_at)});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

}  // namespace qb::admin
