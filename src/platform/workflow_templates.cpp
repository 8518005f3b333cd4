/*
 * Lists, describes and deletes workflow templates, deletes contracts, creates workflows from
 * templates and reads how workflows were onboarded. Each action gets a client from its options,
 * makes at most one backend call and converts the reply into records that ToJson writes with
 * camel-case keys, leaving out many of the empty fields. A template's inputs arrive as JSON Schema
 * text, which ParseTemplateInputs flattens into a sorted list. Delivery modes pass through the
 * same naming helper for templates and for onboarding, so both show the same words.
 */
#include "platform/workflow_templates.h"

#include <algorithm>

#include "backend/v1/workflows.pb.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

// Turns enum numbers into names, keeping their order. A number this build does not know has no
// name, so it is written as digits: an unknown 99 gives "99" and not an empty entry. Callers name
// Enum explicitly, which settles the type that the name function takes.
template <class Enum, class List>
std::vector<std::string> EnumNames(const List& values, const std::string& (*name)(Enum),
                                   bool (*valid)(int)) {
  std::vector<std::string> out;
  for (int v : values) out.push_back(valid(v) ? name(static_cast<Enum>(v)) : std::to_string(v));
  return out;
}

// Protobuf stores a repeated enum field as plain ints, so unknown numbers can get as far as this.
std::vector<std::string> ModeNames(const google::protobuf::RepeatedField<int>& modes) {
  return EnumNames<pb::PlatformWorkflowTemplate::DeliveryMode>(
      modes, &pb::PlatformWorkflowTemplate::DeliveryMode_Name,
      &pb::PlatformWorkflowTemplate::DeliveryMode_IsValid);
}

// A value as plain text: strings as they are, numbers in their shortest
// form that reads back alike (1e+06), lists and objects as JSON.
std::string ValueText(const base::Json& v) {
  // Strings come first because dump() would put quotes around them. Null falls through to dump(),
  // so a null among the allowed values reads "null".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatFloat(v.get<double>());
  return v.dump();
}

}  // namespace

// Flattens the top-level properties of a JSON Schema into one item each; nested schemas are not
// followed. For {"properties":{"b":{"type":"string"},"a":{"default":true}},"required":["b"]} it
// returns a with default "true", not required, and then b with type "string", required.
std::vector<WorkflowTemplateInputItem> ParseTemplateInputs(std::string_view schema) {
  std::vector<WorkflowTemplateInputItem> out;
  if (schema.empty()) return out;
  // Text that does not parse, or is not an object, gives an empty list and no error, so one
  // template with a broken schema does not fail a whole listing.
  auto doc = base::ParseJSON(std::string(schema));
  if (!doc || !doc->is_object()) return out;
  auto props = doc->find("properties");
  // The end test has to come before the iterator is used; a schema without properties simply has
  // no inputs.
  if (props == doc->end() || !props->is_object()) return out;
  std::vector<std::string> required;
  if (auto r = doc->find("required"); r != doc->end() && r->is_array()) {
    // Entries that are not strings are passed over.
    for (const auto& n : *r)
      if (n.is_string()) required.push_back(n.get<std::string>());
  }
  // Sorting the names fixes the order of the output, whatever order the JSON object yields its
  // keys in.
  std::vector<std::string> names;
  for (auto it = props->begin(); it != props->end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const base::Json& p = (*props)[name];
    WorkflowTemplateInputItem i;
    i.name = name;
    // A property whose schema is not an object, such as a plain true, still gets an item, with
    // only its name and the required flag filled in.
    if (p.is_object()) {
      // JSON Schema also allows a list of types, such as ["string","null"]; that is not a string,
      // so the type stays empty.
      if (auto t = p.find("type"); t != p.end() && t->is_string()) i.type = *t;
      if (auto d = p.find("description"); d != p.end() && d->is_string()) i.description = *d;
      // A null default counts as none, while false is kept as the text "false".
      if (auto d = p.find("default"); d != p.end() && !d->is_null())
        i.default_value = ValueText(*d);
      if (auto e = p.find("enum"); e != p.end() && e->is_array()) {
        for (const auto& v : *e) i.allowed_values.push_back(ValueText(v));
      }
    }
    // Only declared properties become items, so a required name without a property has no effect.
    i.required = std::find(required.begin(), required.end(), name) != required.end();
    out.push_back(std::move(i));
  }
  return out;
}

// A null pointer gives an item with its default values. WorkflowTemplateDescribe::Run relies on
// this when the answer holds no template.
WorkflowTemplateListItem WorkflowTemplateItemOf(const pb::WorkflowTemplateItem* t) {
  WorkflowTemplateListItem i;
  if (!t) return i;
  i.id = t->id();
  i.name = t->name();
  i.display_name = t->display_name();
  i.description = t->description();
  i.builtin = t->builtin();
  i.delivery = ModeNames(t->delivery());
  i.singleton = t->singleton();
  i.prerequisites = EnumNames<pb::PlatformWorkflowTemplate::Prerequisite>(
      t->prerequisites(), &pb::PlatformWorkflowTemplate::Prerequisite_Name,
      &pb::PlatformWorkflowTemplate::Prerequisite_IsValid);
  i.scm_providers.assign(t->scm_providers().begin(), t->scm_providers().end());
  i.inputs = ParseTemplateInputs(t->inputs_json_schema());
  // Left unset when the backend sends no time, and ToJson then omits updatedAt.
  if (t->has_updated_at()) i.updated_at = TimeValue(&t->updated_at());
  return i;
}

base::Json ToJson(const WorkflowTemplateInputItem& v) {
  base::Json j = {{"name", v.name}};
  if (!v.type.empty()) j["type"] = v.type;
  if (!v.description.empty()) j["description"] = v.description;
  if (!v.default_value.empty()) j["default"] = v.default_value;
  if (!v.allowed_values.empty()) j["allowedValues"] = v.allowed_values;
  // The flags here and in the template record are written even when false, so a reader need not
  // tell "no" from "unknown".
  j["required"] = v.required;
  return j;
}

base::Json ToJson(const WorkflowTemplateListItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  if (!v.display_name.empty()) j["displayName"] = v.display_name;
  if (!v.description.empty()) j["description"] = v.description;
  j["builtin"] = v.builtin;
  if (!v.delivery.empty()) j["delivery"] = v.delivery;
  j["singleton"] = v.singleton;
  if (!v.prerequisites.empty()) j["prerequisites"] = v.prerequisites;
  if (!v.scm_providers.empty()) j["scmProviders"] = v.scm_providers;
  if (!v.inputs.empty()) j["inputs"] = detail::ListJson(v.inputs);
  if (v.updated_at) j["updatedAt"] = TimeText(*v.updated_at);
  return j;
}

base::Json ToJson(const WorkflowTemplateListResult& v) {
  return {{"templates", detail::ListJson(v.templates)}};
}

base::Json ToJson(const WorkflowCreateFromTemplateResult& v) {
  return {{"id", v.id}, {"name", v.name}, {"projectName", v.project_name}};
}

base::Json ToJson(const WorkflowOnboardingInfo& v) {
  // Starts as an object because the keys that follow are conditional; the last two are always
  // written, so the result is never empty.
  base::Json j = base::Json::object();
  if (!v.workflow_template_id.empty()) j["workflowTemplateId"] = v.workflow_template_id;
  if (!v.modes.empty()) j["modes"] = v.modes;
  if (!v.inputs.empty()) {
    base::Json in = base::Json::object();
    for (const auto& [k, val] : v.inputs) in[k] = val;
    j["inputs"] = std::move(in);
  }
  j["managed"] = v.managed;
  j["pullRequest"] = v.pull_request;
  return j;
}

base::Result<WorkflowTemplateListResult> WorkflowTemplateList::Run(
    const base::Context& ctx, std::optional<bool> builtin) const {
  auto client = TRY_WRAP("failed to create client", cfg_.GetWorkflowTemplateClient());
  pb::WorkflowTemplateServiceListRequest req;
  // Without a value no filter is sent; false is sent as such and differs from leaving it out.
  if (builtin) req.set_builtin(*builtin);
  auto resp = TRY_WRAP("listing workflow templates", client->List(ctx, req));
  WorkflowTemplateListResult out;
  for (const auto& t : resp.templates()) out.templates.push_back(WorkflowTemplateItemOf(&t));
  return out;
}

// ByName and ByID each set just one of the two keys and leave the call itself to Run.
base::Result<WorkflowTemplateListItem> WorkflowTemplateDescribe::ByName(
    const base::Context& ctx, const std::string& name) const {
  pb::WorkflowTemplateServiceDescribeRequest req;
  req.set_name(name);
  return Run(ctx, req);
}

base::Result<WorkflowTemplateListItem> WorkflowTemplateDescribe::ByID(const base::Context& ctx,
                                                                      const std::string& id) const {
  pb::WorkflowTemplateServiceDescribeRequest req;
  req.set_id(id);
  return Run(ctx, req);
}

base::Result<WorkflowTemplateListItem> WorkflowTemplateDescribe::Run(
    const base::Context& ctx, const pb::WorkflowTemplateServiceDescribeRequest& req) const {
  auto client = TRY_WRAP("failed to create client", cfg_.GetWorkflowTemplateClient());
  // The response is tested by hand, not with TRY_WRAP, because the error goes through
  // NamedNotFound first, together with the key that was asked for.
  auto resp = client->Describe(ctx, req);
  if (!resp) {
    // has_id tells which of the two entry points built the request. The reference stays valid
    // because req outlives this block.
    const std::string& asked = req.has_id() ? req.id() : req.name();
    return base::Fail(base::Wrap("describing workflow template",
                                 NamedNotFound(resp.error(), "workflow template", asked)));
  }
  return WorkflowTemplateItemOf(resp->has_template_() ? &resp->template_() : nullptr);
}

base::Status WorkflowTemplateDelete::Run(const base::Context& ctx, const std::string& name) const {
  // Checked before a client is made, so an empty name never reaches the backend.
  if (name.empty()) return base::Fail("workflow template name is required");
  auto client = TRY_WRAP("failed to create client", cfg_.GetWorkflowTemplateClient());
  pb::WorkflowTemplateServiceDeleteRequest req;
  req.set_name(name);
  TRY_WRAP("failed to delete workflow template", client->Delete(ctx, req));
  return base::Ok();
}

// Contracts are deleted through the template service, hence the template client.
base::Status WorkflowContractDelete::Run(const base::Context& ctx, const std::string& name) const {
  if (name.empty()) return base::Fail("contract name is required");
  auto client = TRY_WRAP("failed to create client", cfg_.GetWorkflowTemplateClient());
  pb::WorkflowTemplateServiceDeleteContractRequest req;
  req.set_name(name);
  TRY_WRAP("failed to delete contract", client->DeleteContract(ctx, req));
  return base::Ok();
}

base::Result<WorkflowCreateFromTemplateResult> WorkflowCreateFromTemplate::Run(
    const base::Context& ctx, const WorkflowCreateFromTemplateOpts& o) const {
  auto client = TRY_WRAP("failed to create client", cfg_.GetWorkflowClient());
  pb::WorkflowServiceCreateFromTemplateRequest req;
  req.set_project_name(o.project_name);
  req.set_workflow_template_id(o.workflow_template_id);
  req.set_name(o.name);
  req.set_description(o.description);
  for (const auto& [k, v] : o.inputs) (*req.mutable_inputs())[k] = v;
  for (auto m : o.modes) req.add_modes(m);
  auto resp = TRY_WRAP("creating workflow from template", client->CreateFromTemplate(ctx, req));
  return WorkflowCreateFromTemplateResult{resp.id(), resp.name(), resp.project_name()};
}

base::Result<std::map<std::string, WorkflowOnboardingInfo>> WorkflowOnboarding::Describe(
    const base::Context& ctx, const std::vector<std::string>& workflow_ids) const {
  std::map<std::string, WorkflowOnboardingInfo> out;
  // No ids means an empty answer without any call, so a request with an empty id list is never
  // sent.
  if (workflow_ids.empty()) return out;
  auto client = TRY_WRAP("failed to create client", cfg_.GetWorkflowClient());
  pb::DescribeWorkflowsRequest req;
  for (const auto& id : workflow_ids) req.add_workflow_ids(id);
  auto resp = TRY_WRAP("describing workflows", client->DescribeWorkflows(ctx, req));
  for (const auto& w : resp.results()) {
    // Workflows without onboarding data are left out, so callers must look an id up and not assume
    // that each one asked for has an entry.
    if (!w.has_onboarding()) continue;
    WorkflowOnboardingInfo i;
    i.workflow_template_id = w.onboarding().workflow_template_id();
    i.modes = ModeNames(w.onboarding().modes());
    // Sorted by name, so the order is steady whatever the backend sends; a template's delivery
    // list keeps the backend's order instead.
    std::sort(i.modes.begin(), i.modes.end());
    for (const auto& [k, v] : w.onboarding().inputs()) i.inputs[k] = v;
    i.managed = w.managed();
    i.pull_request = w.pull_request();
    // Keyed by workflow id: if an id came twice in the answer, the later entry would replace the
    // earlier one.
    out[w.id()] = std::move(i);
  }
  return out;
}

}  // namespace qb::platform
