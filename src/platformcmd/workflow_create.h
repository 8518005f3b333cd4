// What `workflow create --template` decides before it asks the platform to
// create anything: the delivery and input flags checked, the core flags a
// template makes meaningless refused, the template found by name (the
// organisation's own before a built-in one) and the delivery modes chosen.
//
//   TRY(ValidateEvery(every));
//   auto tmpl = TRY(ResolveWorkflowTemplate(ctx, ListerOf(opts), "sast-scan"));
//   auto modes = DeliveryModesFor(tmpl, /*every=*/std::nullopt, /*run_pr=*/false);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "platform/options.h"
#include "platform/workflow_templates.h"

namespace qb::platformcmd {

// Success for "" and "24h"; else "invalid --every value %q: only \"24h\"
// is supported today".
base::Status ValidateEvery(const std::string& every);

// Each value split at its first "=" (the key must not be empty, the value
// may be, and may hold further "="); a later key wins. No values: no map.
base::Result<std::optional<std::map<std::string, std::string>>> ParseInputs(
    const std::vector<std::string>& values);

// The first of --contract, --team and --skip-if-exists given on the
// command line, whatever its value, as an error.
base::Status RejectInapplicableVendoredFlags(const cli::Command& cmd);

// The one operation the template index needs: the templates visible to
// the organisation, with an optional built-in filter.
using WorkflowTemplateLister = std::function<base::Result<platform::WorkflowTemplateListResult>(
    const base::Context& ctx, std::optional<bool> builtin)>;
WorkflowTemplateLister ListerOf(const platform::ActionOpts& opts);

// Templates by name: the organisation's own and the built-in ones apart.
struct TemplateIndex {
  std::map<std::string, platform::WorkflowTemplateListItem> org, builtin;
};

// From one unfiltered listing; "listing workflow templates: %w" on failure.
base::Result<TemplateIndex> BuildTemplateIndex(const base::Context& ctx,
                                               const WorkflowTemplateLister& lister);

// The organisation's template of that name, else the built-in one, else
// a not-found error naming the sorted available templates.
base::Result<platform::WorkflowTemplateListItem> ResolveWorkflowTemplate(
    const base::Context& ctx, const WorkflowTemplateLister& lister, const std::string& name);

// Scheduled, then pull-request delivery: each as chosen on the command
// line, or as the template declares it when not chosen.
std::vector<platform::DeliveryMode> DeliveryModesFor(const platform::WorkflowTemplateListItem& t,
                                                     std::optional<bool> every,
                                                     std::optional<bool> run_pr);

}  // namespace qb::platformcmd
