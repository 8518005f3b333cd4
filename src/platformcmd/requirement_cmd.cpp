// `requirement`: list, describe (the requirement, or one revision with
// `--revision`), the hidden apply and delete of compliance requirements.
#include "platform/apply_single.h"
#include "platform/frameworks.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"
#include "platformcmd/resource_cmd.h"

namespace qb::platformcmd {

namespace {

using platform::RequirementDescribeResult;
using platform::RequirementListResult;
using platform::RequirementVersionDescribeResult;

// Limits for the label and value columns of Details. The smaller tables further down either set
// their own widths or leave them unset.
constexpr size_t kRequirementLabelWidth = 20;
constexpr size_t kValueWidth = 100;

base::Status PrintRequirementList(const RequirementListResult& r) {
  // Returning here also skips the page footer, so a page past the end shows just this line. The
  // project list, by contrast, prints its footer even with no rows.
  if (r.requirements.empty()) {
    frame::Stdout() << "No requirements found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Name", "Display Name", "Scope", "Status", "Builtin", "Frameworks", "Updated"});
  for (const auto& q : r.requirements) {
    t->AppendRow({Cell(q.name), Cell(q.display_name), Cell(q.scope), Cell(q.status),
                  YesNo(q.builtin), std::to_string(q.framework_count),
                  DateText(q.updated_at, "N/A")});
  }
  t->Render();
  PrintPageFooter(r.pagination, "requirements");
  return base::Ok();
}

// A two-column table of labelled rows, each followed by a rule.
struct Details {
  // The member is created before the constructor body runs, so the body can already set the title
  // and widths. It is open to callers because nothing in this struct renders it: they add their
  // rows and then call Render on t themselves.
  std::unique_ptr<frame::TableWriter> t = NewTable();
  explicit Details(const char* title) {
    t->SetTitle(title);
    t->SetColumnMaxWidth(0, kRequirementLabelWidth);
    t->SetColumnMaxWidth(1, kValueWidth);
  }
  // Both strings are taken by value and moved on, so callers can pass temporaries such as the
  // result of Cell without a further copy in this function.
  void Row(std::string label, std::string value) {
    t->AppendRow({std::move(label), std::move(value)});
    t->AppendSeparator();
  }
};

// Prints up to three tables in a fixed order: the details, then frameworks, then versions. The
// last two appear only when they have rows, and each prints its own blank line first, so no stray
// gap is left when one is missing.
base::Status PrintRequirementDescribe(const RequirementDescribeResult& r) {
  Details d("Requirement");
  d.Row("Name", Cell(r.name));
  // Empty texts and unset dates lose their row, while status, scope and the two yes/no rows are
  // shown for each requirement.
  if (!r.display_name.empty()) d.Row("Display Name", Cell(r.display_name));
  if (!r.description.empty()) d.Row("Description", Cell(r.description));
  d.Row("Status", Cell(r.status));
  d.Row("Scope", Cell(r.scope));
  d.Row("Builtin", YesNo(r.builtin));
  d.Row("Preview", YesNo(r.preview));
  if (r.created_at) d.Row("Created At", DateText(*r.created_at));
  if (r.updated_at) d.Row("Updated At", DateText(*r.updated_at));
  d.t->Render();
  if (!r.frameworks.empty()) {
    frame::Stdout() << "\n";
    auto t = NewTable();
    t->SetTitle("Frameworks");
    t->AppendHeader({"Name", "Builtin"});
    for (const auto& f : r.frameworks) t->AppendRow({Cell(f.name), YesNo(f.builtin)});
    t->Render();
  }
  if (!r.versions.empty()) {
    frame::Stdout() << "\n";
    auto t = NewTable();
    t->SetTitle("Versions");
    t->AppendHeader({"Revision", "Scope", "Latest"});
    for (const auto& v : r.versions)
      t->AppendRow({std::to_string(v.revision), Cell(v.scope), YesNo(v.latest)});
    t->Render();
  }
  return base::Ok();
}

// Follows the layout of PrintRequirementDescribe for a single revision, with policies and manual
// proofs as the optional tables after the details.
base::Status PrintRequirementVersionDescribe(const RequirementVersionDescribeResult& r) {
  Details d("Requirement Version");
  d.Row("ID", Cell(r.id));
  d.Row("Revision", std::to_string(r.revision));
  if (!r.display_name.empty()) d.Row("Display Name", Cell(r.display_name));
  if (!r.description.empty()) d.Row("Description", Cell(r.description));
  d.Row("Scope", Cell(r.scope));
  d.Row("Latest", YesNo(r.latest));
  if (!r.categories.empty()) {
    std::string joined;
    // The comma is added once something has been joined: categories "access" and "audit" become
    // "access, audit". The check above keeps an empty list from producing a blank row.
    for (const auto& c : r.categories) joined += (joined.empty() ? "" : ", ") + Cell(c);
    d.Row("Categories", joined);
  }
  if (r.created_at) d.Row("Created At", DateText(*r.created_at));
  if (r.updated_at) d.Row("Updated At", DateText(*r.updated_at));
  d.t->Render();
  if (!r.policies.empty()) {
    frame::Stdout() << "\n";
    auto t = NewTable();
    t->SetTitle("Policies");
    t->AppendHeader({"Name", "Builtin"});
    t->SetColumnMaxWidth(0, 40);
    t->SetColumnMaxWidth(1, 10);
    for (const auto& p : r.policies) t->AppendRow({Cell(p.name), YesNo(p.built_in)});
    t->Render();
  }
  if (!r.manual_proofs.empty()) {
    frame::Stdout() << "\n";
    auto t = NewTable();
    t->SetTitle("Manual Proofs");
    t->AppendHeader({"Name", "Description", "Optional", "Periodicity"});
    // One width per header column, in the same order. The bound of 4 in the loop is written by
    // hand, so a new column needs a header, a width and a higher bound together.
    const size_t widths[] = {30, 60, 10, 12};
    for (size_t i = 0; i < 4; ++i) t->SetColumnMaxWidth(i, widths[i]);
    for (const auto& m : r.manual_proofs)
      t->AppendRow({Cell(m.name), Cell(m.description), YesNo(m.optional), Cell(m.periodicity)});
    t->Render();
  }
  return base::Ok();
}

std::unique_ptr<cli::Command> NewRequirementListCmd() {
  struct V {
    std::string framework;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List requirements",
      .example = "  # List all requirements\n"
                 "  quillbeam requirement list\n"
                 "\n"
                 "  # List requirements for a specific framework\n"
                 "  quillbeam requirement list --framework my-framework\n"
                 "\n"
                 "  # List requirements with pagination\n"
                 "  quillbeam requirement list --page 2 --limit 10",
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->page.Check(); },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::RequirementList(opts).Run(base::Context::Background(), v->page.page,
                                                         v->page.limit, v->framework));
        return EncodeOutput<RequirementListResult>(opts, r, PrintRequirementList);
      },
  });
  cmd->Flags().StringVar(&v->framework, "framework", "", "",
                         "filter requirements by framework name");
  v->page.AddFlags(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> NewRequirementDescribeCmd() {
  struct V {
    std::string name;
    int revision = 0;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a requirement",
      .example = "  # Describe a requirement\n"
                 "  quillbeam requirement describe --name my-requirement\n"
                 "\n"
                 "  # Describe a specific requirement version by revision\n"
                 "  quillbeam requirement describe --name my-requirement --revision 2\n"
                 "\n"
                 "  # Download the requirement schema\n"
                 "  quillbeam requirement describe --name my-requirement --output schema",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        // Texts for describing the requirement itself; kVersion below holds those for one revision
        // and differs in the hint and in the missing-schema message. Being static, both can be
        // used without a capture and outlive the call. With as_yaml false, PrintStoredDocument
        // writes the stored text without converting it.
        static constexpr DescribeForm kRequirement{
            .hint =
                "To download the requirement schema, run the command with the \"--output "
                "schema\" option",
            .builtin_error = "requirement schema is not available for builtin requirements",
            .missing_error = "requirement schema not available",
            .as_yaml = false,
        };
        static constexpr DescribeForm kVersion{
            .hint =
                "To download the requirement version schema, run the command with the "
                "\"--output schema\" option",
            .builtin_error = "requirement schema is not available for builtin requirements",
            .missing_error = "requirement version schema not available",
            .as_yaml = false,
        };
        // The flag is not marked Required below, so a missing name is caught here, before the
        // options are built. The revision is tested after that step, so an options error hides a
        // bad revision.
        if (v->name.empty()) return base::Fail("--name is required");
        auto opts = TRY(platform::NewActionOpts());
        if (v->revision < 0) return base::Fail("invalid revision");
        platform::RequirementDescribe action(opts);
        auto ctx = base::Context::Background();
        // Zero is the flag's default and stands for "no revision given", so an explicit --revision
        // 0 also describes the requirement itself. A value of 2 goes to RunVersion, and -1 has
        // already been refused above.
        if (v->revision == 0) {
          auto r = TRY(action.Run(ctx, v->name));
          return EncodeDescribe<RequirementDescribeResult>(opts, kRequirement, r, r.builtin,
                                                           r.raw_content, PrintRequirementDescribe);
        }
        auto r = TRY(action.RunVersion(ctx, v->name, v->revision));
        return EncodeDescribe<RequirementVersionDescribeResult>(
            opts, kVersion, r, r.builtin, r.raw_content, PrintRequirementVersionDescribe);
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "requirement name");
  cmd->Flags().IntVar(&v->revision, "revision", "", 0, "requirement version revision number");
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewRequirementCmd() {
  auto cmd = cli::Command::New({.use = "requirement",
                                .aliases = {"rq", "req"},
                                .short_help = "Manage compliance requirements"});
  cmd->AddCommand(NewRequirementListCmd());
  cmd->AddCommand(NewRequirementDescribeCmd());
  // The helper supplies the flag, the options and the log line, so just the texts and the action
  // differ per resource. The lambda captures nothing; options, context and path reach it when the
  // command runs.
  cmd->AddCommand(NewHiddenApplyCmd({
      .short_help = "Apply a requirement (create or update)",
      .file_help = "requirement file path",
      .kind = "Requirement",
      .apply =
          [](const platform::ActionOpts& opts, const base::Context& ctx, const std::string& path) {
            return platform::RequirementApply(opts).Run(ctx, path);
          },
  }));
  // The question and the success text each hold one {} that NewConfirmedDeleteCmd fills with the
  // name. The cancel text is printed as it stands, so a {} in it would show up literally.
  cmd->AddCommand(NewConfirmedDeleteCmd({
      .short_help = "Delete a requirement",
      .name_help = "requirement name",
      .example = "  # Delete a requirement (with confirmation prompt)\n"
                 "  quillbeam requirement delete --name my-requirement\n"
                 "\n"
                 "  # Delete a requirement without confirmation\n"
                 "  quillbeam requirement delete --name my-requirement --yes\n",
      .question = "Are you sure you want to delete requirement '{}'?",
      .success = "Requirement '{}' deleted successfully",
      .cancel = "Requirement deletion cancelled",
      .del =
          [](const platform::ActionOpts& opts, const base::Context& ctx, const std::string& name) {
            return platform::RequirementDelete(opts).Run(ctx, name);
          },
  }));
  // Called after the four subcommands are attached, so the command passed in is complete.
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
