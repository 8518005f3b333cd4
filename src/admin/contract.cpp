#include "admin/contract.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <filesystem>

#include "admin/context.h"
#include "admin/workflow.h"
#include "api/document.h"
#include "base/files.h"
#include "controlplane/v1/workflow_contract.grpc.pb.h"
#include "frame/connection.h"
#include "frame/output.h"
#include "http/client.h"

namespace qb::admin {

namespace pb = controlplane::v1;
namespace fs = std::filesystem;

namespace {

base::Result<std::string> HttpGetContract(const std::string& url) {
  auto resp = http::Fetch(base::Context::Background(), {.url = url},
                          {.timeout = std::chrono::seconds(kContractDownloadSeconds),
                           .max_body = kMaxContractDownload,
                           .max_redirects = 10});
  if (!resp) {
    if (http::IsKind(resp.error(), http::ErrorKind::kTooLarge))
      return base::Failf("GET {}: the answer is larger than {} bytes", url, kMaxContractDownload);
    return base::Failf("GET {}: {}", url, http::ShortText(resp.error()));
  }
  if (resp->status < 200 || resp->status > 299)
    return base::Fail(
        http::StatusError(resp->status, fmt::format("GET {}: status {}", url, resp->status)));
  return std::move(resp->body);
}

// The "name" inside the document's "metadata" object; empty when either is
// missing or of another type.
base::Result<std::string> ExtractNameFromMetadata(const std::string& content) {
  if (content.empty()) return std::string();
  std::string format = TRY(api::IdentifyFormat(content));
  std::string json = content;
  if (format == "yaml") json = TRY(api::LoadJSONBytes(content, ".yaml"));
  auto doc = base::ParseJSON(json);
  if (!doc || !doc->is_object()) return std::string();
  auto md = doc->find("metadata");
  if (md == doc->end() || !md->is_object()) return std::string();
  auto name = md->find("name");
  if (name == md->end() || !name->is_string()) return std::string();
  return name->get<std::string>();
}

// The document at `path`, its failure logged at debug level and returned
// unchanged.
base::Result<std::string> LoadLogged(const base::Logger& log, const std::string& path) {
  auto raw = LoadFileOrURL(path);
  if (!raw) log.Debug("loading the contract", {{"error", raw.error()}});
  return raw;
}

std::string StringifyAssociatedWorkflows(const WorkflowContractItem& c) {
  std::vector<std::string> names;
  for (const auto& r : c.workflow_refs) names.push_back(r.project_name + "/" + r.name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i ? "\n" : "") + names[i];
  return out;
}

}  // namespace

base::Result<std::string> LoadFileOrURL(const std::string& path) {
  auto sep = path.find("://");
  if (sep == std::string::npos) return base::ReadFile(fs::path(path).lexically_normal());
  std::string scheme = path.substr(0, sep + 3);
  if (scheme != "http://" && scheme != "https://") return base::Fail("invalid file scheme");
  return HttpGetContract(path);
}

base::Result<std::string> ValidateAndExtractName(const std::string& name, const std::string& path) {
  std::string content;
  if (!path.empty()) {
    auto c = LoadFileOrURL(path);
    if (!c) return base::Fail(base::Wrap("load file", c.error()));
    content = std::move(*c);
  }
  auto meta = ExtractNameFromMetadata(content);
  if (!meta) return base::Fail(base::Wrap("parse content", meta.error()));
  if (!name.empty() && !meta->empty() && name != *meta)
    return base::Failf(
        "--name {} and metadata.name {} differ: pass only one, or set them to the same value",
        base::Quote(name), base::Quote(*meta));
  if (!name.empty()) return name;
  if (!meta->empty()) return *meta;
  if (!content.empty())
    return base::Fail(
        "name is required: either provide explicit name or include metadata.name in the schema");
  return base::Fail("name is required when no file is provided");
}

std::string ScopeText(const std::optional<ScopedEntity>& e) {
  if (!e) return "global";
  return e->type + "/" + e->name;
}

base::Json ToJson(const ScopedEntity& v) {
  return {{"type", v.type}, {"id", v.id}, {"name", v.name}};
}

base::Json ToJson(const WorkflowRef& v) {
  return {{"id", v.id}, {"name", v.name}, {"projectName", v.project_name}};
}

base::Json ToJson(const WorkflowContractItem& v) {
  base::Json j = base::Json::object();
  j["name"] = v.name;
  if (!v.description.empty()) j["description"] = v.description;
  j["id"] = v.id;
  if (v.latest_revision != 0) j["latestRevision"] = v.latest_revision;
  j["latestRevisionCreatedAt"] = base::FormatRFC3339Nano(v.latest_revision_created_at);
  j["createdAt"] = base::FormatRFC3339Nano(v.created_at);
  if (!v.workflows.empty()) j["workflows"] = v.workflows;
  if (!v.workflow_refs.empty()) {
    j["workflowRefs"] = base::Json::array();
    for (const auto& r : v.workflow_refs) j["workflowRefs"].push_back(ToJson(r));
  }
  if (v.scoped_entity) j["scopedEntity"] = ToJson(*v.scoped_entity);
  j["scope"] = v.scope;
  return j;
}

base::Json ToJson(const WorkflowContractVersionItem& v) {
  base::Json j = base::Json::object();
  j["id"] = v.id;
  j["revision"] = v.revision;
  if (!v.contract_name.empty()) j["contractName"] = v.contract_name;
  j["description"] = v.description;
  j["createdAt"] = base::FormatRFC3339Nano(v.created_at);
  j["bodyV1"] = v.body_v1;
  j["rawBody"] = {{"body", v.raw_body.body}, {"format", v.raw_body.format}};
  return j;
}

base::Json ToJson(const WorkflowContractWithVersionItem& v) {
  return {{"contract", ToJson(v.contract)}, {"revision", ToJson(v.revision)}};
}

WorkflowContractItem WorkflowContractItemOf(const pb::WorkflowContractItem& m) {
  WorkflowContractItem c;
  c.name = m.name();
  c.description = m.description();
  c.id = m.id();
  c.latest_revision = m.latest_revision();
  c.latest_revision_created_at = TimeOf(m.latest_revision_created_at());
  c.created_at = TimeOf(m.created_at());
  c.workflows.assign(m.workflow_names().begin(), m.workflow_names().end());
  for (const auto& r : m.workflow_refs())
    c.workflow_refs.push_back({r.id(), r.name(), r.project_name()});
  if (m.has_scoped_entity())
    c.scoped_entity =
        ScopedEntity{m.scoped_entity().type(), m.scoped_entity().id(), m.scoped_entity().name()};
  c.scope = ScopeText(c.scoped_entity);
  return c;
}

WorkflowContractVersionItem WorkflowContractVersionItemOf(
    const pb::WorkflowContractVersionItem& m) {
  WorkflowContractVersionItem v;
  v.id = m.id();
  v.revision = m.revision();
  v.contract_name = m.contract_name();
  v.description = m.description();
  v.created_at = TimeOf(m.created_at());
  if (m.has_v1()) {
    google::protobuf::util::JsonPrintOptions po;
    po.preserve_proto_field_names = true;
    po.always_print_enums_as_ints = true;
    std::string text;
    if (google::protobuf::util::MessageToJsonString(m.v1(), &text, po).ok())
      if (auto j = base::ParseJSON(text)) v.body_v1 = std::move(*j);
  }
  if (m.has_raw_contract()) {
    v.raw_body.body = m.raw_contract().body();
    v.raw_body.format =
        pb::WorkflowContractVersionItem::RawBody::Format_Name(m.raw_contract().format());
    if (v.raw_body.format.empty()) v.raw_body.format = std::to_string(m.raw_contract().format());
  }
  return v;
}

base::Result<std::vector<WorkflowContractItem>> WorkflowContractList(
    const frame::ActionsOpts& opts) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::WorkflowContractService::Stub::List,
                                           pb::WorkflowContractServiceListRequest{}));
  std::vector<WorkflowContractItem> out;
  for (const auto& c : resp.result()) out.push_back(WorkflowContractItemOf(c));
  return out;
}

base::Result<WorkflowContractItem> WorkflowContractCreate(
    const frame::ActionsOpts& opts, const std::string& name,
    const std::optional<std::string>& description, const std::string& path,
    const std::string& project) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowContractServiceCreateRequest req;
  req.set_name(name);
  if (description) req.set_description(*description);
  if (!project.empty()) req.mutable_project_reference()->set_name(project);
  if (!path.empty()) req.set_raw_contract(TRY(LoadLogged(opts.logger, path)));
  auto resp = opts.cp_connection->Call(&pb::WorkflowContractService::Stub::Create, req);
  if (!resp) {
    opts.logger.Debug("making the API request", {{"error", resp.error()}});
    return base::Fail(resp.error());
  }
  return WorkflowContractItemOf(resp->result());
}

base::Result<ContractApplyResult> WorkflowContractApply(
    const frame::ActionsOpts& opts, const std::string& name, const std::string& path,
    const std::optional<std::string>& description, const std::string& project) {
  if (!opts.cp_connection) return NoConnection();
  std::string raw;
  if (!path.empty()) raw = TRY(LoadLogged(opts.logger, path));
  pb::WorkflowContractServiceDescribeRequest dreq;
  dreq.set_name(name);
  auto existing = opts.cp_connection->Call(&pb::WorkflowContractService::Stub::Describe, dreq);
  if (!existing) {
    pb::WorkflowContractServiceCreateRequest req;
    req.set_name(name);
    if (description) req.set_description(*description);
    if (!project.empty()) req.mutable_project_reference()->set_name(project);
    req.set_raw_contract(raw);
    auto resp = opts.cp_connection->Call(&pb::WorkflowContractService::Stub::Create, req);
    if (!resp)
      return base::Fail(base::Wrapf(resp.error(), "failed to create new contract '{}': {}", name));
    return ContractApplyResult{WorkflowContractItemOf(resp->result()), true};
  }
  int32_t before = existing->result().revision().revision();
  pb::WorkflowContractServiceUpdateRequest req;
  req.set_name(name);
  if (description) req.set_description(*description);
  req.set_raw_contract(raw);
  auto resp = opts.cp_connection->Call(&pb::WorkflowContractService::Stub::Update, req);
  if (!resp)
    return base::Fail(
        base::Wrapf(resp.error(), "failed to update existing contract '{}': {}", name));
  return ContractApplyResult{WorkflowContractItemOf(resp->result().contract()),
                             resp->result().revision().revision() != before};
}

base::Result<WorkflowContractWithVersionItem> WorkflowContractDescribe(
    const frame::ActionsOpts& opts, const std::string& name, int32_t revision) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowContractServiceDescribeRequest req;
  req.set_name(name);
  req.set_revision(revision);
  auto resp = opts.cp_connection->Call(&pb::WorkflowContractService::Stub::Describe, req);
  if (!resp) {
    opts.logger.Debug("making the API request", {{"error", resp.error()}});
    return base::Fail(resp.error());
  }
  return WorkflowContractWithVersionItem{WorkflowContractItemOf(resp->result().contract()),
                                         WorkflowContractVersionItemOf(resp->result().revision())};
}

base::Result<WorkflowContractWithVersionItem> WorkflowContractUpdate(
    const frame::ActionsOpts& opts, const std::string& name,
    const std::optional<std::string>& description, const std::string& path,
    const WorkflowContractUpdateScope& scope) {
  if (!scope.project_name.empty() && scope.organization)
    return base::Fail("only one of a project or the organization can be set");
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowContractServiceUpdateRequest req;
  req.set_name(name);
  if (description) req.set_description(*description);
  if (!scope.project_name.empty())
    req.mutable_project_reference()->set_name(scope.project_name);
  else if (scope.organization)
    req.set_organization_scoped(true);
  if (!path.empty()) req.set_raw_contract(TRY(LoadLogged(opts.logger, path)));
  auto resp = opts.cp_connection->Call(&pb::WorkflowContractService::Stub::Update, req);
  if (!resp) {
    opts.logger.Debug("making the API request", {{"error", resp.error()}});
    return base::Fail(resp.error());
  }
  return WorkflowContractWithVersionItem{WorkflowContractItemOf(resp->result().contract()),
                                         WorkflowContractVersionItemOf(resp->result().revision())};
}

base::Status WorkflowContractDelete(const frame::ActionsOpts& opts, const std::string& name) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowContractServiceDeleteRequest req;
  req.set_name(name);
  auto resp = opts.cp_connection->Call(&pb::WorkflowContractService::Stub::Delete, req);
  if (!resp) {
    opts.logger.Debug("making the API request", {{"error", resp.error()}});
    return base::Fail(resp.error());
  }
  return base::Ok();
}

base::Status ContractListTableOutput(const std::vector<WorkflowContractItem>& list) {
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->AppendHeader({"Name", "Latest Revision", "Created At", "Updated At", "# Workflows", "Scope"});
  for (const auto& c : list)
    t->AppendRow({c.name, std::to_string(c.latest_revision), base::FormatTableDate(c.created_at),
                  base::FormatTableDate(c.latest_revision_created_at),
                  std::to_string(c.workflow_refs.size()), c.scope});
  t->Render();
  return base::Ok();
}

base::Status ContractDescribeTableOutput(const WorkflowContractWithVersionItem& item) {
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->SetTitle("Contract");
  t->AppendRow({"Name", item.contract.name});
  t->AppendSeparator();
  t->AppendRow({"Scope", item.contract.scope});
  t->AppendSeparator();
  t->AppendRow({"Description", item.revision.description});
  t->AppendSeparator();
  t->AppendRow({"Associated Workflows", StringifyAssociatedWorkflows(item.contract)});
  t->AppendSeparator();
  t->AppendRow({"Revision number", std::to_string(item.revision.revision)});
  t->AppendSeparator();
  t->AppendRow({"Revision Created At", base::FormatTableDate(item.revision.created_at)});
  t->Render();
  auto body = frame::NewTableWriterWithWriter(frame::Stdout());
  body->AppendRow({item.revision.raw_body.body});
  body->Render();
  return base::Ok();
}

base::Status EncodeContractOutput(const std::string& format,
                                  const WorkflowContractWithVersionItem& item) {
  if (format != "schema")
    frame::ProcessLogger().Info(
        "To download the contract, run the command with the \"--output schema\" option");
  if (format == "json") return frame::EncodeJSONToWriter(ToJson(item), frame::Stdout());
  if (format == "table") return ContractDescribeTableOutput(item);
  if (format == "schema") {
    frame::Stdout() << item.revision.raw_body.body << "\n";
    frame::Stdout().flush();
    return base::Ok();
  }
  return std::unexpected(frame::ErrFormatNotImplemented());
}

}  // namespace qb::admin
