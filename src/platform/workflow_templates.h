// Workflow templates and the workflows made from them: list, describe and
// delete templates, create a workflow from a template, read the onboarding
// of existing workflows, and delete a contract through the template
// service (which keeps contracts that templates use).
//
//   auto list = TRY(platform::WorkflowTemplateList(opts).Run(ctx, std::nullopt));
//   auto wf = TRY(platform::WorkflowCreateFromTemplate(opts).Run(ctx, {.project_name = "shop",
//       .workflow_template_id = id, .name = "build"}));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/workflow_templates.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

// One property of a template's schema. The default is kept as text, so a null default and a
// missing one both read as an empty string, while true becomes "true" and 3 becomes "3".
struct WorkflowTemplateInputItem {
  std::string name, type, description, default_value;
  std::vector<std::string> allowed_values;
  // Comes from the schema's own list of required names, not from the property: "required":["zone"]
  // marks zone.
  bool required = false;
};

struct WorkflowTemplateListItem {
  std::string id, name, display_name, description;
  bool builtin = false;
  std::vector<std::string> delivery;
  bool singleton = false;
  std::vector<std::string> prerequisites, scm_providers;
  std::vector<WorkflowTemplateInputItem> inputs;
  // May be unset, so test it before reading the value.
  std::optional<base::TimePoint> updated_at;
};

struct WorkflowTemplateListResult {
  std::vector<WorkflowTemplateListItem> templates;
};

using DeliveryMode = backend::v1::PlatformWorkflowTemplate::DeliveryMode;

// Callers fill this with designated initialisers, which C++ wants in declaration order: moving a
// field breaks calls that name project_name, workflow_template_id and name in that order.
struct WorkflowCreateFromTemplateOpts {
  std::string project_name, workflow_template_id, name, description;
  std::map<std::string, std::string> inputs;
  // May be given in any order; onboarding reports them sorted by name.
  std::vector<DeliveryMode> modes;
};

struct WorkflowCreateFromTemplateResult {
  std::string id, name, project_name;
};

// How a workflow was set up from its template. With the managed and pull request modes given at
// creation, modes holds both enum names as text and both flags are true.
struct WorkflowOnboardingInfo {
  std::string workflow_template_id;
  std::vector<std::string> modes;  // sorted
  std::map<std::string, std::string> inputs;
  bool managed = false, pull_request = false;
};

base::Json ToJson(const WorkflowTemplateInputItem& v);
base::Json ToJson(const WorkflowTemplateListItem& v);
base::Json ToJson(const WorkflowTemplateListResult& v);
base::Json ToJson(const WorkflowCreateFromTemplateResult& v);
base::Json ToJson(const WorkflowOnboardingInfo& v);

// The inputs of a template's JSON schema: properties by name in ascending
// order; an empty or unreadable schema has none.
std::vector<WorkflowTemplateInputItem> ParseTemplateInputs(std::string_view schema);
// The item holds its own strings, so it can outlive the message behind t.
WorkflowTemplateListItem WorkflowTemplateItemOf(const backend::v1::WorkflowTemplateItem* t);

class WorkflowTemplateList {
 public:
  explicit WorkflowTemplateList(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  // nullopt sets no condition on builtin. With true, a template applied from a document is left
  // out, and having no match gives an empty list, not an error.
  base::Result<WorkflowTemplateListResult> Run(const base::Context& ctx,
                                               std::optional<bool> builtin) const;

 private:
  ActionOpts cfg_;
};

class WorkflowTemplateDescribe {
 public:
  explicit WorkflowTemplateDescribe(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  // A name that is not found is an error whose text starts with "describing workflow template:
  // not_found" and names the template asked for.
  base::Result<WorkflowTemplateListItem> ByName(const base::Context& ctx,
                                                const std::string& name) const;
  base::Result<WorkflowTemplateListItem> ByID(const base::Context& ctx,
                                              const std::string& id) const;

 private:
  base::Result<WorkflowTemplateListItem> Run(
      const base::Context& ctx,
      const backend::v1::WorkflowTemplateServiceDescribeRequest& req) const;
  ActionOpts cfg_;
};

class WorkflowTemplateDelete {
 public:
  explicit WorkflowTemplateDelete(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  // An empty name is refused with "workflow template name is required" before any call to the
  // backend.
  base::Status Run(const base::Context& ctx, const std::string& name) const;

 private:
  ActionOpts cfg_;
};

class WorkflowContractDelete {
 public:
  explicit WorkflowContractDelete(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& name) const;

 private:
  ActionOpts cfg_;
};

class WorkflowCreateFromTemplate {
 public:
  explicit WorkflowCreateFromTemplate(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<WorkflowCreateFromTemplateResult> Run(const base::Context& ctx,
                                                     const WorkflowCreateFromTemplateOpts& o) const;

 private:
  ActionOpts cfg_;
};

class WorkflowOnboarding {
 public:
  explicit WorkflowOnboarding(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  // The map is keyed by workflow id. An empty list of ids gives an empty map without a call to the
  // backend.
  base::Result<std::map<std::string, WorkflowOnboardingInfo>> Describe(
      const base::Context& ctx, const std::vector<std::string>& workflow_ids) const;

 private:
  ActionOpts cfg_;
};

}  // namespace qb::platform
