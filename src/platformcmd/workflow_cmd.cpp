// The core `workflow` group through the platform: `create` gains the
// template flags, `list` and `describe` show each workflow's template when
// the platform can tell, and `contract delete` asks the platform, which
// keeps contracts that templates still use.
#include <fmt/format.h>

#include <algorithm>

#include "admin/workflow.h"
#include "base/gotext.h"
#include "frame/output.h"
#include "platform/workflow_templates.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"
#include "platformcmd/workflow_create.h"
#include "platformcmd/workflow_enrich.h"
#include "platformcmd/workflow_texts.h"

namespace qb::platformcmd {

namespace {

namespace pb = backend::v1;
using admin::WorkflowItem;
using admin::WorkflowListResult;

constexpr const char* kEnrichmentDegraded =
    "workflow template enrichment unavailable, rendering base output";

// Puts `run` in place of the command's action. The core commands keep
// their flag values in what their actions hold, so the replaced action is
// kept alive beside the new one.
void ReplaceRun(cli::Command& cmd, cli::RunFunc run) {
  cmd.SetRun([core = cmd.Run(), run = std::move(run)](cli::Command& c, const cli::Args& args) {
    return run(c, args);
  });
}

bool WorkflowFlagGiven(const cli::Command& cmd, std::string_view flag) {
  const cli::Flag* f = cmd.LookupFlag(flag);
  return f && f->Changed();
}

std::string WorkflowStringFlag(const cli::Command& cmd, std::string_view name) {
  return cmd.GetString(name).value_or("");
}

const std::string& OutputFlag() { return frame::Flags().output; }

base::Result<const frame::ActionsOpts*> WorkflowGlobalOpts() {
  const frame::ActionsOpts* o = frame::GlobalActionOpts();
  if (!o) return base::Fail("missing global action options");
  return o;
}

void LogEnrichmentDegraded(const base::Error& e) {
  if (const frame::ActionsOpts* o = frame::GlobalActionOpts())
    o->logger.Debug(kEnrichmentDegraded, {{"error", e}});
}

std::vector<std::string> DeliveryModeNames(const std::vector<platform::DeliveryMode>& modes) {
  std::vector<std::string> names;
  for (auto m : modes) names.push_back(pb::PlatformWorkflowTemplate::DeliveryMode_Name(m));
  return names;
}

// ---- create

struct TemplateFlags {
  std::string name, every;
  bool run_pr = false;
  cli::StringList inputs;
};

constexpr const char* kTemplateExamples =
    "\n\n"
    "  # Create a workflow from a workflow template (manual delivery)\n"
    "  quillbeam workflow create --name sast --project skynet --template sast-scan\n"
    "\n"
    "  # Configure delivery and inputs as in the UI\n"
    "  quillbeam workflow create --name sast --project skynet --template sast-scan \\\n"
    "    --every 24h --run-pr --input severity=high --input fail_on_error=true";

base::Status CreateFromTemplate(const cli::Command& cmd, const TemplateFlags& f) {
  TRY(ValidateEvery(f.every));
  auto inputs = TRY(ParseInputs(f.inputs));
  TRY(RejectInapplicableVendoredFlags(cmd));
  auto opts = TRY(platform::NewActionOpts());
  auto ctx = base::Context::Background();
  auto tmpl = TRY(ResolveWorkflowTemplate(ctx, ListerOf(opts), f.name));
  std::optional<bool> every, run_pr;
  if (WorkflowFlagGiven(cmd, "every")) every = !f.every.empty();
  if (WorkflowFlagGiven(cmd, "run-pr")) run_pr = f.run_pr;
  auto modes = DeliveryModesFor(tmpl, every, run_pr);
  auto created = TRY(platform::WorkflowCreateFromTemplate(opts).Run(
      ctx, {.project_name = WorkflowStringFlag(cmd, "project"),
            .workflow_template_id = tmpl.id,
            .name = WorkflowStringFlag(cmd, "name"),
            .description = WorkflowStringFlag(cmd, "description"),
            .inputs = inputs.value_or(std::map<std::string, std::string>{}),
            .modes = modes}));
  if (OutputFlag() == "json")
    return frame::EncodeJSONToWriter(platform::ToJson(created), frame::Stdout());
  const base::Logger& log = opts.Logger();
  log.Info(fmt::format("Workflow '{}' created from template '{}' in project '{}'", created.name,
                       f.name, created.project_name));
  if (!modes.empty()) {
    log.Info(fmt::format("Quillbeam runs this workflow for you ({}); no API token is needed.\n",
                         base::AsciiLower(DeliveryLabel(DeliveryModeNames(modes)))));
  } else {
    log.Info(
        "To Attest this workflow you'll need to provide an API token. See \"quillbeam "
        "organization api-token\" command for more information.\n");
  }
  return base::Ok();
}

void RouteWorkflowCreateThroughPlatform(cli::Command& create) {
  auto f = std::make_shared<TemplateFlags>();
  auto& flags = create.Flags();
  flags.StringVar(&f->name, "template", "", "",
                  "name of a workflow template to create the workflow from. List available "
                  "templates with \"quillbeam workflow-template list\". The template's contract "
                  "is rendered and its delivery modes and inputs are persisted, as in the UI. "
                  "Cannot be combined with --contract, --team or --skip-if-exists.");
  flags.StringVar(&f->every, "every", "", "",
                  "run the template workflow periodically. Only \"24h\" is supported today. Only "
                  "valid with --template");
  flags.BoolVar(&f->run_pr, "run-pr", "", false,
                "run the template workflow on pull/merge request events. Only valid with "
                "--template");
  flags.StringArrayVar(&f->inputs, "input", "", {},
                       "template input value as key=value (repeatable). Only valid with "
                       "--template");
  create.SetExample(create.Example() + kTemplateExamples);
  cli::RunFunc core = create.Run();
  create.SetRun([core, f](cli::Command& cmd, const cli::Args& args) -> base::Status {
    if (!f->name.empty()) return CreateFromTemplate(cmd, *f);
    if (!f->every.empty()) return base::Fail("--every requires --template");
    if (f->run_pr) return base::Fail("--run-pr requires --template");
    if (!f->inputs.empty()) return base::Fail("--input requires --template");
    return core ? core(cmd, args) : base::Ok();
  });
}

// ---- list

std::string WorkflowCreatedAt(base::TimePoint t) {
  return t == base::TimePoint{} ? "N/A" : DateText(t);
}

base::Status EnrichedWorkflowListTableOutput(const EnrichedWorkflowListResult& r) {
  if (r.workflows.empty()) {
    frame::Stdout() << "there are no workflows yet\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Name", "Project", "Team", "Contract", "Runner", "Last Run status", "Created At",
                   "Template"});
  for (const auto& e : r.workflows) {
    const WorkflowItem& w = e.workflow;
    std::string runner, state;
    if (w.last_run) {
      runner = w.last_run->runner_type;
      state = w.last_run->state;
    }
    t->AppendRow({Cell(w.name), Cell(w.project), Cell(w.team), Cell(w.contract_name), Cell(runner),
                  Cell(state), WorkflowCreatedAt(w.created_at), TemplateCell(e.template_info)});
  }
  t->Render();
  return base::Ok();
}

EnrichedWorkflowListResult TryEnrichWorkflowList(const WorkflowListResult& list) {
  EnrichmentIDs ids = CollectEnrichmentIDs(list.workflows);
  if (ids.workflow_ids.empty()) return UnenrichedWorkflowList(list);
  auto opts = platform::NewActionOpts();
  if (!opts) {
    LogEnrichmentDegraded(opts.error());
    return UnenrichedWorkflowList(list);
  }
  auto data =
      FetchTemplateContext(base::Context::Background(), *opts, ids.workflow_ids, ids.template_ids);
  if (!data) {
    LogEnrichmentDegraded(data.error());
    return UnenrichedWorkflowList(list);
  }
  return EnrichWorkflowList(list, *data);
}

void RouteWorkflowListThroughPlatform(cli::Command& list) {
  ReplaceRun(list, [](cli::Command& cmd, const cli::Args&) -> base::Status {
    int64_t page = TRY(cmd.GetInt64("page"));
    int64_t limit = TRY(cmd.GetInt64("limit"));
    const frame::ActionsOpts* o = TRY(WorkflowGlobalOpts());
    WorkflowListResult res = TRY(admin::WorkflowList(*o, page, limit));
    const std::string& format = OutputFlag();
    bool full = cmd.GetBool("full").value_or(false);
    if (format != "json" && !full) {
      TRY(frame::EncodeOutput<WorkflowListResult>(format, res, [](const WorkflowListResult& v) {
        return admin::WorkflowListTableOutput(v, false);
      }));
    } else {
      TRY(frame::EncodeOutput<EnrichedWorkflowListResult>(format, TryEnrichWorkflowList(res),
                                                          EnrichedWorkflowListTableOutput));
    }
    if (res.pagination)
      admin::LogOffsetPagination(o->logger, page, limit, res.workflows.size(), *res.pagination);
    return base::Ok();
  });
}

// ---- describe

base::Status WorkflowItemTable(const WorkflowItem& w) {
  return admin::WorkflowListTableOutput({{w}, std::nullopt}, false);
}

void RenderWorkflowTemplateSection(const WorkflowTemplateInfo& info, int32_t runs) {
  auto t = NewTable();
  t->SetTitle("Template");
  SetTemplateDetailColumns(*t);
  t->AppendRow({"Name", TemplateNameCell(info.name, info.display_name)});
  if (!info.description.empty()) t->AppendRow({"Description", Cell(info.description)});
  t->AppendRow({"Delivery", DeliveryLabel(info.modes)});
  t->AppendRow({"Managed", YesNo(info.managed)});
  t->AppendRow({"Pull Request", YesNo(info.pull_request)});
  for (const auto& [k, v] : info.inputs)  // a std::map: keys ascending
    t->AppendRow({"Input " + Cell(base::Quote(k)), Cell(v)});
  if (info.modes.empty() && runs == 0)
    t->AppendRow(
        {"Status", "Setup required: trigger this workflow from your CI to complete the setup"});
  t->Render();
}

base::Status EncodeEnrichedWorkflowItem(const EnrichedWorkflowItem& e) {
  return frame::EncodeOutput<EnrichedWorkflowItem>(
      OutputFlag(), e, [](const EnrichedWorkflowItem& v) -> base::Status {
        TRY(WorkflowItemTable(v.workflow));
        RenderWorkflowTemplateSection(*v.template_info, v.workflow.runs_count);
        return base::Ok();
      });
}

base::Result<WorkflowTemplateInfo> LoadWorkflowTemplateInfo(const WorkflowItem& w) {
  auto opts = TRY(platform::NewActionOpts());
  auto data = TRY(
      FetchTemplateContext(base::Context::Background(), opts, {w.id}, {w.workflow_template_id}));
  return TemplateInfoOf(w.id, w.workflow_template_id, data);
}

void RouteWorkflowDescribeThroughPlatform(cli::Command& describe) {
  ReplaceRun(describe, [](cli::Command& cmd, const cli::Args&) -> base::Status {
    std::string name = WorkflowStringFlag(cmd, "name"),
                project = WorkflowStringFlag(cmd, "project");
    const frame::ActionsOpts* o = TRY(WorkflowGlobalOpts());
    WorkflowItem w = TRY(admin::WorkflowDescribe(*o, name, project));
    if (w.id.empty() && w.name.empty())
      return base::Failf("workflow {} in project {} not found", base::Quote(name),
                         base::Quote(project));
    if (!w.workflow_template_id.empty()) {
      auto info = LoadWorkflowTemplateInfo(w);
      if (info) return EncodeEnrichedWorkflowItem(EnrichedWorkflowItem{w, std::move(*info)});
      LogEnrichmentDegraded(info.error());
    }
    return frame::EncodeOutput<WorkflowItem>(OutputFlag(), w, WorkflowItemTable);
  });
}

// ---- contract delete

void RouteContractDeleteThroughPlatform(cli::Command& del) {
  ReplaceRun(del, [](cli::Command& cmd, const cli::Args&) -> base::Status {
    std::string name = WorkflowStringFlag(cmd, "name");
    bool yes = TRY(
        ConfirmOrAbort(cmd, fmt::format("Are you sure you want to delete contract '{}'?", name)));
    if (!yes) {
      frame::Stdout() << "Contract deletion cancelled\n";
      return base::Ok();
    }
    auto opts = TRY(platform::NewActionOpts());
    TRY(platform::WorkflowContractDelete(opts).Run(base::Context::Background(), name));
    opts.Logger().Info(fmt::format("Contract '{}' deleted", name));
    return base::Ok();
  });
}

}  // namespace

void RouteWorkflowThroughPlatform(cli::Command& workflow) {
  if (cli::Command* c = workflow.FindCommand({"create"})) RouteWorkflowCreateThroughPlatform(*c);
  if (cli::Command* c = workflow.FindCommand({"list"})) RouteWorkflowListThroughPlatform(*c);
  if (cli::Command* c = workflow.FindCommand({"describe"}))
    RouteWorkflowDescribeThroughPlatform(*c);
  if (cli::Command* c = workflow.FindCommand({"contract", "delete"}))
    RouteContractDeleteThroughPlatform(*c);
}

}  // namespace qb::platformcmd
