// `workflow-template`: list, describe and delete the workflow templates
// the platform offers the organisation.
#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "frame/table_columns.h"
#include "platform/workflow_templates.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"
#include "platformcmd/workflow_texts.h"

namespace qb::platformcmd {

namespace {

using platform::WorkflowTemplateListItem;
using platform::WorkflowTemplateListResult;

// Used for the help text and the error message only. The list command compares against its own
// literals, so a new type has to be added in both places.
constexpr const char* kTypes[] = {"builtin", "custom"};

// Looks only for the two known modes and ignores any other, so a list holding just
// DELIVERY_MODE_MANUAL gives the neither text. The managed text comes first whatever the input
// order: pull request then managed, with "periodic" and "pr", gives "periodic, pr".
std::string Parts(const std::vector<std::string>& modes, const char* managed, const char* pr,
                  const char* neither) {
  bool has_managed = std::find(modes.begin(), modes.end(), "DELIVERY_MODE_MANAGED") != modes.end();
  bool has_pr = std::find(modes.begin(), modes.end(), "DELIVERY_MODE_PULL_REQUEST") != modes.end();
  if (has_managed && has_pr) return std::string(managed) + ", " + pr;
  if (has_managed) return managed;
  if (has_pr) return pr;
  return neither;
}

base::Status PrintTemplateList(const WorkflowTemplateListResult& r) {
  // An empty result prints a sentence in place of a table with only a header, and still counts as
  // success.
  if (r.templates.empty()) {
    frame::Stdout() << "No workflow templates found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Name", "Display Name", "Builtin", "Updated"});
  for (const auto& w : r.templates)
    t->AppendRow({Cell(w.name), OrDash(Cell(w.display_name)), YesNo(w.builtin),
                  DateText(w.updated_at, "N/A")});
  t->Render();
  return base::Ok();
}

// Each item goes through Cell on its own and the separators are added outside it. The separator
// depends on the text so far being non-empty, so there is none at the front: a and b give "a, b".
std::string JoinedLines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + Cell(i);
  return out;
}

// Rows for the description, prerequisites, inputs and update time appear only when there is
// something to show. The other rows are always present, so a missing value there needs a text of
// its own.
base::Status PrintTemplateDescribe(const WorkflowTemplateListItem& w) {
  auto t = NewTable();
  SetTemplateDetailColumns(*t);
  t->AppendRow({"Name", TemplateNameCell(w.name, w.display_name)});
  t->AppendRow({"Type", w.builtin ? "builtin" : "custom"});
  if (!w.description.empty()) t->AppendRow({"Description", Cell(w.description)});
  t->AppendRow({"Delivery", DeliveryLabel(w.delivery)});
  t->AppendRow({"One per repository", YesNo(w.singleton)});
  if (!w.prerequisites.empty()) {
    std::vector<std::string> names;
    // The prefix is 13 characters long, which is the number cut off: PREREQUISITE_ABC becomes ABC.
    // A name without the prefix is shown whole. Changing the prefix means changing the count with
    // it.
    for (const auto& p : w.prerequisites)
      names.push_back(p.starts_with("PREREQUISITE_") ? p.substr(13) : p);
    t->AppendRow({"Requires", JoinedLines(names)});
  }
  // An empty provider list means no restriction, so it reads "All" and not as a blank cell.
  t->AppendRow({"SCM providers", w.scm_providers.empty() ? "All" : JoinedLines(w.scm_providers)});
  // One row for each input, in the template's order. The name is quoted and then escaped for the
  // label, and the rest is built by TemplateInputCell.
  for (const auto& in : w.inputs)
    t->AppendRow({"Input " + EscapeControl(base::Quote(in.name)), TemplateInputCell(in)});
  if (w.updated_at) t->AppendRow({"Updated", DateText(*w.updated_at)});
  t->Render();
  return base::Ok();
}

}  // namespace

// The long wording, used in the detail table. It shares Parts with DeliveryShort, so the two
// cannot disagree on which modes a template has.
std::string DeliveryLabel(const std::vector<std::string>& modes) {
  return Parts(modes, "Run periodically", "Run in PRs", "Push from CI");
}

// The short wording, which TemplateCell puts in brackets after a template's name. An empty list
// reads "manual".
std::string DeliveryShort(const std::vector<std::string>& modes) {
  return Parts(modes, "periodic", "pr", "manual");
}

// The display name is added only when it says something new. Name sast-scan with display name
// "SAST scan" gives "sast-scan (SAST scan)", while an equal or empty one gives the name alone. The
// comparison uses the raw texts, before Cell.
std::string TemplateNameCell(const std::string& name, const std::string& display_name) {
  if (display_name.empty() || display_name == name) return Cell(name);
  return Cell(name) + " (" + Cell(display_name) + ")";
}

// Column 1 holds the labels and column 2 the values. An input label spends 6 characters on "Input
// " and 2 on quotes, so a plain name of 12 characters just fills the 20.
void SetTemplateDetailColumns(frame::TableWriter& t) {
  frame::SetColumnConfigs(t, {{.number = 1, .max_width = 20},
                              {.number = 2, .max_width = 100, .wrap = frame::Wrap::kSoft}});
}

// Collects the known facts in a fixed order and joins them in brackets after the description. A
// required string input allowing low and high gives "(string, required, one of: low|high)". An
// input with none of these facts gives "()".
std::string TemplateInputCell(const platform::WorkflowTemplateInputItem& in) {
  std::vector<std::string> parts;
  if (!in.type.empty()) parts.push_back(Cell(in.type));
  if (in.required) parts.push_back("required");
  if (!in.default_value.empty()) parts.push_back("default: " + Cell(in.default_value));
  if (!in.allowed_values.empty()) {
    std::string vals;
    // Allowed values are joined with a bar because the comma already separates the facts.
    for (const auto& v : in.allowed_values) vals += (vals.empty() ? "" : "|") + Cell(v);
    parts.push_back("one of: " + vals);
  }
  std::string bracket = "(";
  for (size_t i = 0; i < parts.size(); ++i) bracket += (i ? ", " : "") + parts[i];
  bracket += ")";
  if (in.description.empty()) return bracket;
  return Cell(in.description) + " " + bracket;
}

std::unique_ptr<cli::Command> NewWorkflowTemplateCmd() {
  auto cmd = cli::Command::New({.use = "workflow-template",
                                .aliases = {"wf-template", "workflow-templates"},
                                .short_help = "List, describe and delete workflow templates"});
  // The flag gets a raw pointer to this string, while the run function captures the shared
  // pointer. That capture keeps the string alive after this function returns, so it must not
  // become a reference to a local.
  auto type = std::make_shared<std::string>();
  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List workflow templates",
      .example = "  # List the workflow templates the organization offers\n"
                 "  # (the server limits this to the organization's effective offering)\n"
                 "  quillbeam workflow-template list\n"
                 "\n"
                 "  # List only the built-in (Quillbeam-provided) templates\n"
                 "  quillbeam workflow-template list --type builtin\n"
                 "\n"
                 "  # List only the organization's own templates\n"
                 "  quillbeam workflow-template list --type custom",
      .run = [type](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // Left unset for an empty --type, which asks for every type. False is a real filter,
        // meaning only the organisation's own templates, and must not be confused with unset.
        std::optional<bool> builtin;
        if (*type == "builtin") {
          builtin = true;
        } else if (*type == "custom") {
          builtin = false;
        } else if (!type->empty()) {
          // Rejected here, before any listing is requested. The check is exact, so "Builtin" with
          // a capital also ends up here.
          return base::Failf("invalid --type {}, want one of: {}, {}", base::Quote(*type),
                             kTypes[0], kTypes[1]);
        }
        auto r =
            TRY(platform::WorkflowTemplateList(opts).Run(base::Context::Background(), builtin));
        return EncodeOutput<WorkflowTemplateListResult>(opts, r, PrintTemplateList);
      },
  });
  list->Flags().StringVar(type.get(), "type", "", "",
                          fmt::format("filter by template type: {}|{} (default: every type your "
                                      "organization offers)",
                                      kTypes[0], kTypes[1]));
  // Ownership moves to the parent and list is empty afterwards, so its flags have to be registered
  // before this line.
  cmd->AddCommand(std::move(list));

  auto name = std::make_shared<std::string>();
  auto describe = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a workflow template",
      .example = "  # Describe a template by name (built-in or the organization's own)\n"
                 "  quillbeam workflow-template describe --name ai-code-analysis",
      .run = [name](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(
            platform::WorkflowTemplateDescribe(opts).ByName(base::Context::Background(), *name));
        return EncodeOutput<WorkflowTemplateListItem>(opts, r, PrintTemplateDescribe);
      },
  });
  // The run function does not check for an empty name itself. It relies on the flag being
  // required.
  describe->Flags().StringVar(name.get(), "name", "", "", "workflow template name").Required();
  cmd->AddCommand(std::move(describe));

  // Separate from the string used by describe, so each subcommand reads only its own --name.
  auto del_name = std::make_shared<std::string>();
  auto del = cli::Command::New({
      .use = "delete",
      .short_help = "Delete an org-scoped workflow template",
      .example = "  # Delete a workflow template (with confirmation prompt)\n"
                 "  quillbeam workflow-template delete --name my-template\n"
                 "\n"
                 "  # Delete without confirmation\n"
                 "  quillbeam workflow-template delete --name my-template --yes",
      .run = [del_name](cli::Command& self, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // Asked after the options are built, so a setup error shows up before the user is
        // questioned, and before the delete call, which must not run without a yes.
        bool yes = TRY(ConfirmOrAbort(
            self,
            fmt::format("Are you sure you want to delete workflow template '{}'?", *del_name)));
        // Declining is not an error: the command reports it and ends successfully with nothing
        // deleted. A failure of the prompt itself has already returned through TRY.
        if (!yes) {
          frame::Stdout() << "Workflow template deletion cancelled\n";
          return base::Ok();
        }
        // TRY leaves on failure, so the message below is logged only once the delete call has
        // succeeded.
        TRY(platform::WorkflowTemplateDelete(opts).Run(base::Context::Background(), *del_name));
        opts.Logger().Info(fmt::format("Workflow template '{}' deleted", *del_name));
        return base::Ok();
      },
  });
  del->Flags().StringVar(del_name.get(), "name", "", "", "workflow template name").Required();
  cmd->AddCommand(std::move(del));
  // Runs last, when all three subcommands are attached to the parent.
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
