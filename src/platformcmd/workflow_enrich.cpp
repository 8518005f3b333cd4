/*
 * Joins workflows with what the platform knows of their templates and renders the result as JSON
 * or as a table cell. CollectEnrichmentIDs picks what to ask for, FetchTemplateContext asks in
 * parallel, and EnrichWorkflowList attaches the answers through TemplateInfoOf without further
 * calls. UnenrichedWorkflowList yields the same type with no platform data, so one ToJson serves
 * both. The parallel tasks share a cancellable context and one failure holder.
 */
#include "platformcmd/workflow_enrich.h"

#include <mutex>
#include <set>

#include "base/rpc_status.h"
#include "base/tasks.h"
#include "platformcmd/cell.h"
#include "platformcmd/workflow_texts.h"

namespace qb::platformcmd {

namespace {

constexpr int kTemplateNotFoundCode = 5;

// An error that carries no RPC status gives false, so it counts as a real failure and not as a
// deleted template.
bool IsTemplateNotFound(const base::Error& e) {
  const base::RpcStatus* st = base::RpcStatusOf(e);
  return st && st->code == kTemplateNotFoundCode;
}

// The first failure of a group of tasks, which cancels the rest.
class TemplateTaskFailure {
 public:
  explicit TemplateTaskFailure(base::Context ctx) : ctx_(std::move(ctx)) {}
  void Set(base::Error e) {
    std::lock_guard l(mu_);
    // The error is stored before the cancel, and later ones are dropped. Calls broken off by the
    // cancel may fail too, and their errors must not replace the cause.
    if (!err_) err_ = std::move(e);
    ctx_.Cancel();
  }
  // Meant to be called once, after the tasks have ended: the move leaves err_ set but with its
  // content gone.
  std::optional<base::Error> Take() {
    std::lock_guard l(mu_);
    return std::move(err_);
  }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::optional<base::Error> err_;
};

}  // namespace

// The name and the two flags are written even when empty or false, the other keys only when they
// hold something. A template that was not found therefore shows an empty name.
base::Json ToJson(const WorkflowTemplateInfo& v) {
  base::Json j = base::Json::object();
  j["name"] = v.name;
  if (!v.display_name.empty()) j["displayName"] = v.display_name;
  if (!v.description.empty()) j["description"] = v.description;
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

base::Json ToJson(const EnrichedWorkflowItem& v) {
  base::Json j = admin::ToJson(v.workflow);
  if (v.template_info) j["template"] = ToJson(*v.template_info);
  return j;
}

base::Json ToJson(const EnrichedWorkflowListResult& v) {
  base::Json j = base::Json::object();
  // As the core list writes an empty page.
  if (v.workflows.empty()) {
    j["workflows"] = nullptr;
  } else {
    base::Json a = base::Json::array();
    for (const auto& w : v.workflows) a.push_back(ToJson(w));
    j["workflows"] = std::move(a);
  }
  // Unlike the optional template key, pagination is written in both cases, as null when there is
  // none.
  j["pagination"] = v.pagination ? admin::ToJson(*v.pagination) : base::Json(nullptr);
  return j;
}

base::Result<TemplateContext> FetchTemplateContext(const base::Context& ctx,
                                                   const platform::ActionOpts& opts,
                                                   const std::vector<std::string>& workflow_ids,
                                                   const std::vector<std::string>& template_ids) {
  // A child context, so that a failed task stops its siblings without cancelling the caller's own
  // context.
  base::Context group = base::Context::WithCancel(ctx);
  TemplateTaskFailure failure(group);
  // Sized up front so that tasks can fill separate slots without the vector growing. A slot still
  // empty at the end means that no template was found.
  std::vector<std::optional<platform::WorkflowTemplateListItem>> found(template_ids.size());
  std::map<std::string, platform::WorkflowOnboardingInfo> onboarding;
  // The last index is the onboarding call; each task writes only its own
  // slot, read after all have returned.
  base::ParallelFor(template_ids.size() + 1, kMaxTemplateCalls, [&](size_t i) {
    // Leaves without recording a failure, which is why the caller's context is checked again after
    // the loop.
    if (group.Done()) return;
    if (i == template_ids.size()) {
      auto r = platform::WorkflowOnboarding(opts).Describe(group, workflow_ids);
      if (r)
        onboarding = std::move(*r);
      else
        failure.Set(r.error());
      return;
    }
    // A not-found answer matches neither branch below and leaves its slot empty.
    auto r = platform::WorkflowTemplateDescribe(opts).ByID(group, template_ids[i]);
    if (r)
      found[i] = std::move(*r);
    else if (!IsTemplateNotFound(r.error()))
      failure.Set(r.error());
  });
  if (auto e = failure.Take()) return base::Fail(std::move(*e));
  // If the caller cancelled, tasks may have been skipped with no failure set. Without this check
  // the gaps would pass for deleted templates.
  if (auto why = ctx.Err()) return base::Fail(*why);
  TemplateContext out;
  out.onboarding = std::move(onboarding);
  for (auto& t : found)
    if (t) {
      std::string id = t->id;
      // Keyed by the identifier in the answer. TemplateInfoOf looks it up by the one stored on the
      // workflow, so the two must agree.
      out.templates[id] = std::move(*t);
    }
  return out;
}

// The two lookups are independent: a deleted template still shows its workflow's modes and inputs,
// and a workflow without onboarding still shows the template's texts.
WorkflowTemplateInfo TemplateInfoOf(const std::string& workflow_id, const std::string& template_id,
                                    const TemplateContext& data) {
  WorkflowTemplateInfo info;
  info.id = template_id;
  if (auto it = data.templates.find(template_id); it != data.templates.end()) {
    info.name = it->second.name;
    info.display_name = it->second.display_name;
    info.description = it->second.description;
  }
  if (auto it = data.onboarding.find(workflow_id); it != data.onboarding.end()) {
    info.modes = it->second.modes;
    info.inputs = it->second.inputs;
    info.managed = it->second.managed;
    info.pull_request = it->second.pull_request;
  }
  return info;
}

EnrichedWorkflowListResult EnrichWorkflowList(const admin::WorkflowListResult& list,
                                              const TemplateContext& data) {
  EnrichedWorkflowListResult out;
  out.pagination = list.pagination;
  out.workflows.reserve(list.workflows.size());
  for (const auto& w : list.workflows) {
    EnrichedWorkflowItem e{w, std::nullopt};
    if (!w.workflow_template_id.empty())
      e.template_info = TemplateInfoOf(w.id, w.workflow_template_id, data);
    out.workflows.push_back(std::move(e));
  }
  return out;
}

EnrichedWorkflowListResult UnenrichedWorkflowList(const admin::WorkflowListResult& list) {
  EnrichedWorkflowListResult out;
  out.pagination = list.pagination;
  out.workflows.reserve(list.workflows.size());
  for (const auto& w : list.workflows) out.workflows.push_back({w, std::nullopt});
  return out;
}

EnrichmentIDs CollectEnrichmentIDs(const std::vector<admin::WorkflowItem>& workflows) {
  EnrichmentIDs ids;
  std::set<std::string> seen;
  for (const auto& w : workflows) {
    if (w.workflow_template_id.empty()) continue;
    ids.workflow_ids.push_back(w.id);
    // The set only tells whether a template is new, and the vector keeps the order. Templates ta,
    // tb, ta give three workflow identifiers but two template identifiers.
    if (seen.insert(w.workflow_template_id).second)
      ids.template_ids.push_back(w.workflow_template_id);
  }
  return ids;
}

std::string TemplateCell(const std::optional<WorkflowTemplateInfo>& info) {
  if (!info) return "";
  return Cell(info->name.empty() ? info->id : info->name) + " (" + DeliveryShort(info->modes) + ")";
}

}  // namespace qb::platformcmd
