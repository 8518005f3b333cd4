// The control plane's workflows with what the platform knows of the
// template each came from: the template's names and the workflow's
// delivery modes and inputs. Fetched once per distinct template plus one
// onboarding call for all workflows; best-effort, so a listing never fails
// because the platform could not be reached.
//
//   auto ctx_data = TRY(FetchTemplateContext(ctx, opts, {wf.id}, {wf.workflow_template_id}));
//   EnrichedWorkflowListResult list = EnrichWorkflowList(core_list, ctx_data);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/workflow.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"
#include "platform/workflow_templates.h"

namespace qb::platformcmd {

struct WorkflowTemplateInfo {
  std::string id;  // never written
  std::string name, display_name, description;
  std::vector<std::string> modes;
  std::map<std::string, std::string> inputs;
  bool managed = false, pull_request = false;
};

struct EnrichedWorkflowItem {
  admin::WorkflowItem workflow;
  std::optional<WorkflowTemplateInfo> template_info;

  std::string NamespacedName() const { return workflow.NamespacedName(); }
};

struct EnrichedWorkflowListResult {
  std::vector<EnrichedWorkflowItem> workflows;
  std::optional<admin::OffsetPagination> pagination;
};

base::Json ToJson(const WorkflowTemplateInfo& v);
// The workflow's own keys as the core writes them, then "template".
base::Json ToJson(const EnrichedWorkflowItem& v);
base::Json ToJson(const EnrichedWorkflowListResult& v);

// Found templates by their own identifier and onboarding by workflow
// identifier.
struct TemplateContext {
  std::map<std::string, platform::WorkflowTemplateListItem> templates;
  std::map<std::string, platform::WorkflowOnboardingInfo> onboarding;
};

// Describes every template by identifier and reads the onboarding of all
// workflows in one call, at most kMaxTemplateCalls at once; the first
// failure cancels the calls not yet made and is returned. A template the
// platform answers not-found is left out, not a failure.
inline constexpr int kMaxTemplateCalls = 8;
base::Result<TemplateContext> FetchTemplateContext(const base::Context& ctx,
                                                   const platform::ActionOpts& opts,
                                                   const std::vector<std::string>& workflow_ids,
                                                   const std::vector<std::string>& template_ids);

// The template information of one workflow from fetched data: the
// template's texts when it was found, the onboarding when present.
WorkflowTemplateInfo TemplateInfoOf(const std::string& workflow_id, const std::string& template_id,
                                    const TemplateContext& data);

// Every workflow of the list wrapped, in order; those with a template
// identifier get their information.
EnrichedWorkflowListResult EnrichWorkflowList(const admin::WorkflowListResult& list,
                                              const TemplateContext& data);
// Every workflow wrapped without template information.
EnrichedWorkflowListResult UnenrichedWorkflowList(const admin::WorkflowListResult& list);

// The workflows' identifiers (those with a template) and the distinct
// template identifiers in order of first appearance.
struct EnrichmentIDs {
  std::vector<std::string> workflow_ids, template_ids;
};
EnrichmentIDs CollectEnrichmentIDs(const std::vector<admin::WorkflowItem>& workflows);

// The template's name (its identifier when unnamed) and the short delivery
// text in brackets: "sast-scan (periodic, pr)"; empty without information.
std::string TemplateCell(const std::optional<WorkflowTemplateInfo>& info);

}  // namespace qb::platformcmd
