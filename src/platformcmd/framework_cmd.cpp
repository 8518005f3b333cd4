// `framework`: list, describe (with the section tree), the hidden apply and
// delete of the compliance frameworks the platform keeps.
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "platform/apply_single.h"
#include "platform/frameworks.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"
#include "platformcmd/resource_cmd.h"

namespace qb::platformcmd {

namespace {

using platform::FrameworkDescribeResult;
using platform::FrameworkListResult;
using platform::FrameworkRequirement;
using platform::FrameworkSectionItem;

constexpr size_t kLabelWidth = 20;
constexpr size_t kWideColumn = 120;
constexpr size_t kRequirementColumn = 40;

base::Status PrintFrameworkList(const FrameworkListResult& r) {
  if (r.frameworks.empty()) {
    frame::Stdout() << "No frameworks found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Name", "Display Name", "Builtin", "Requirements", "Updated"});
  for (const auto& f : r.frameworks) {
    t->AppendRow({Cell(f.name), OrDash(Cell(f.display_name)), YesNo(f.builtin),
                  std::to_string(f.total_requirements), DateText(f.updated_at, "N/A")});
  }
  t->Render();
  PrintPageFooter(r.pagination, "frameworks");
  return base::Ok();
}

void PrintRequirements(const std::string& title, const std::vector<FrameworkRequirement>& reqs) {
  auto t = NewTable();
  t->SetTitle(title);
  t->AppendHeader({"Requirement", "Scope", "Description"});
  t->SetColumnMaxWidth(0, kRequirementColumn);
  t->SetColumnMaxWidth(2, kWideColumn);
  for (const auto& q : reqs) t->AppendRow({Cell(q.name), Cell(q.scope), Cell(q.description)});
  t->Render();
}

// Depth first, each section before its subsections, each after an empty line.
void RenderSections(const std::vector<FrameworkSectionItem>& sections) {
  for (const auto& s : sections) {
    frame::Stdout() << "\n";
    if (!s.requirements.empty()) {
      std::string title;
      if (!s.name.empty() && !s.description.empty()) {
        title = Cell(s.name) + "\n" + Cell(s.description);
      } else if (!s.name.empty()) {
        title = Cell(s.name);
      } else if (!s.description.empty()) {
        title = Cell(s.description);
      } else {
        title = "Requirements";
      }
      PrintRequirements(title, s.requirements);
    } else {
      auto t = NewTable();
      t->SetTitle(Cell(s.name));
      t->SetColumnMaxWidth(0, kWideColumn);
      if (!s.description.empty()) t->AppendRow({Cell(s.description)});
      t->Render();
    }
    RenderSections(s.sub_sections);
  }
}

base::Status PrintFrameworkDescribe(const FrameworkDescribeResult& r) {
  auto t = NewTable();
  t->SetTitle("Framework");
  t->SetColumnMaxWidth(0, kLabelWidth);
  t->SetColumnMaxWidth(1, kWideColumn);
  auto row = [&](std::string label, std::string value) {
    t->AppendRow({std::move(label), std::move(value)});
    t->AppendSeparator();
  };
  row("Name", Cell(r.name));
  if (!r.display_name.empty()) row("Display Name", Cell(r.display_name));
  row("Description", Cell(r.description));
  row("Builtin", YesNo(r.builtin));
  row("Preview", YesNo(r.preview));
  if (r.created_at) row("Created At", DateText(*r.created_at));
  if (r.updated_at) row("Updated At", DateText(*r.updated_at));
  t->Render();
  if (!r.sections.empty()) {
    RenderSections(r.sections);
  } else if (!r.requirements.empty()) {
    frame::Stdout() << "\n";
    PrintRequirements("Requirements", r.requirements);
  }
  return base::Ok();
}

// The name the file gives itself, for an answer that carries no record.
std::string MetadataName(const std::string& raw) {
  try {
    YAML::Node doc = YAML::Load(raw);
    if (doc.IsMap() && doc["metadata"] && doc["metadata"].IsMap() && doc["metadata"]["name"] &&
        doc["metadata"]["name"].IsScalar())
      return doc["metadata"]["name"].Scalar();
  } catch (...) {
  }
  return "";
}

base::Result<platform::AppliedFile> ApplyFrameworkFile(const platform::ActionOpts& opts,
                                                       const base::Context& ctx,
                                                       const std::string& path) {
  if (path.empty()) return base::Fail("framework file path is required");
  std::string raw = TRY_WRAP("reading framework file", base::ReadFile(path));
  auto row = TRY(platform::FrameworkApply(opts).RunFromRawData(ctx, raw, false));
  std::string name = row.name.empty() ? MetadataName(raw) : row.name;
  return platform::AppliedFile{name, row.status != platform::kStatusUnchanged};
}

std::unique_ptr<cli::Command> NewFrameworkListCmd() {
  auto page = std::make_shared<PageFlags>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List frameworks",
      .example = "  # List all frameworks\n"
                 "  quillbeam framework list\n"
                 "\n"
                 "  # List frameworks with pagination\n"
                 "  quillbeam framework list --page 2 --limit 10",
      .pre_run = [page](cli::Command&, const cli::Args&) { return page->Check(); },
      .run = [page](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::FrameworkList(opts).Run(base::Context::Background(), page->page,
                                                       page->limit));
        return EncodeOutput<FrameworkListResult>(opts, r, PrintFrameworkList);
      },
  });
  page->AddFlags(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> NewFrameworkDescribeCmd() {
  auto name = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a framework",
      .example = "  # Describe a framework\n"
                 "  quillbeam framework describe --name my-framework\n"
                 "\n"
                 "  # Download the framework schema\n"
                 "  quillbeam framework describe --name my-framework --output schema",
      .run = [name](cli::Command&, const cli::Args&) -> base::Status {
        static constexpr DescribeForm kForm{
            .hint =
                "To download the framework schema, run the command with the \"--output "
                "schema\" option",
            .builtin_error = "framework schema is not available for builtin frameworks",
            .missing_error = "framework schema not available",
            .as_yaml = false,
        };
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::FrameworkDescribe(opts).Run(base::Context::Background(), *name));
        return EncodeDescribe<FrameworkDescribeResult>(opts, kForm, r, r.builtin, r.raw_content,
                                                       PrintFrameworkDescribe);
      },
  });
  cmd->Flags().StringVar(name.get(), "name", "", "", "framework name").Required();
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewFrameworkCmd() {
  auto cmd = cli::Command::New(
      {.use = "framework", .aliases = {"fw"}, .short_help = "Manage compliance frameworks"});
  cmd->AddCommand(NewFrameworkListCmd());
  cmd->AddCommand(NewFrameworkDescribeCmd());
  cmd->AddCommand(NewHiddenApplyCmd({
      .short_help = "Apply a framework (create or update)",
      .file_help = "framework file path",
      .kind = "Framework",
      .apply = ApplyFrameworkFile,
  }));
  cmd->AddCommand(NewConfirmedDeleteCmd({
      .short_help = "Delete a framework",
      .name_help = "framework name",
      .example = "  # Delete a framework (with confirmation prompt)\n"
                 "  quillbeam framework delete --name my-framework\n"
                 "\n"
                 "  # Delete a framework without confirmation\n"
                 "  quillbeam framework delete --name my-framework --yes\n",
      .question = "Are you sure you want to delete framework '{}'?",
      .success = "Framework '{}' deleted successfully",
      .cancel = "Framework deletion cancelled",
      .del = [](const platform::ActionOpts& opts, const base::Context& ctx,
                const std::string& name) { return platform::FrameworkDelete(opts).Run(ctx, name); },
  }));
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
