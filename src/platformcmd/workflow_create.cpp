#include "platformcmd/workflow_create.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "base/gotext.h"

namespace qb::platformcmd {

namespace {

using platform::WorkflowTemplateListItem;
namespace pb = backend::v1;

constexpr std::string_view kListing = "listing workflow templates";

bool TemplateFlagGiven(const cli::Command& cmd, std::string_view flag) {
  const cli::Flag* f = cmd.LookupFlag(flag);
  return f && f->Changed();
}

}  // namespace

base::Status ValidateEvery(const std::string& every) {
  if (every.empty() || every == "24h") return base::Ok();
  return base::Failf("invalid --every value {}: only \"24h\" is supported today",
                     base::Quote(every));
}

base::Result<std::optional<std::map<std::string, std::string>>> ParseInputs(
    const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0)
      return base::Failf("invalid --input value {}: expected key=value", base::Quote(v));
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return out;
}

base::Status RejectInapplicableVendoredFlags(const cli::Command& cmd) {
  if (TemplateFlagGiven(cmd, "contract"))
    return base::Fail(
        "--contract cannot be used with --template: the template renders its own contract");
  if (TemplateFlagGiven(cmd, "team")) return base::Fail("--team cannot be used with --template");
  if (TemplateFlagGiven(cmd, "skip-if-exists"))
    return base::Fail("--skip-if-exists cannot be used with --template");
  return base::Ok();
}

WorkflowTemplateLister ListerOf(const platform::ActionOpts& opts) {
  return [opts](const base::Context& ctx, std::optional<bool> builtin) {
    return platform::WorkflowTemplateList(opts).Run(ctx, builtin);
  };
}

base::Result<TemplateIndex> BuildTemplateIndex(const base::Context& ctx,
                                               const WorkflowTemplateLister& lister) {
  auto listed = lister(ctx, std::nullopt);
  if (!listed) {
    // The platform's action already names the listing; say it once.
    if (listed.error().Message().starts_with(std::string(kListing) + ": "))
      return base::Fail(listed.error());
    return base::Fail(base::Wrap(kListing, listed.error()));
  }
  TemplateIndex index;
  for (auto& t : listed->templates) {
    auto& into = t.builtin ? index.builtin : index.org;
    std::string name = t.name;
    into[name] = std::move(t);
  }
  return index;
}

base::Result<WorkflowTemplateListItem> ResolveWorkflowTemplate(const base::Context& ctx,
                                                               const WorkflowTemplateLister& lister,
                                                               const std::string& name) {
  TemplateIndex index = TRY(BuildTemplateIndex(ctx, lister));
  if (auto it = index.org.find(name); it != index.org.end()) return it->second;
  if (auto it = index.builtin.find(name); it != index.builtin.end()) return it->second;
  std::set<std::string> names;
  for (const auto& [n, _] : index.org) names.insert(n);
  for (const auto& [n, _] : index.builtin) names.insert(n);
  if (names.empty())
    return base::Failf(
        "workflow template {} not found: no workflow templates are available in this "
        "organization",
        base::Quote(name));
  return base::Failf("workflow template {} not found. Available templates: {}", base::Quote(name),
                     fmt::join(names, ", "));
}

std::vector<platform::DeliveryMode> DeliveryModesFor(const WorkflowTemplateListItem& t,
                                                     std::optional<bool> every,
                                                     std::optional<bool> run_pr) {
  bool declares_managed = false, declares_pr = false;
  for (const auto& name : t.delivery) {
    pb::PlatformWorkflowTemplate::DeliveryMode m;
    if (!pb::PlatformWorkflowTemplate::DeliveryMode_Parse(name, &m)) continue;
    declares_managed |= m == pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED;
    declares_pr |= m == pb::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST;
  }
  std::vector<platform::DeliveryMode> out;
  if (every.value_or(declares_managed))
    out.push_back(pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED);
  if (run_pr.value_or(declares_pr))
    out.push_back(pb::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST);
  return out;
}

}  // namespace qb::platformcmd
