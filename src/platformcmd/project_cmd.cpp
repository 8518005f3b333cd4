// `project`: list, describe, create, update and delete projects by name.
#include <fmt/format.h>

#include "platform/projects.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::ProjectDeleteResult;
using platform::ProjectDescribeResult;
using platform::ProjectListResult;

// Describe, create and update all hand this printer to EncodeOutput. A missing project counts as
// an ordinary answer: it prints one line and returns Ok, so the dereference below runs only when
// there is a project.
base::Status PrintProjectDescribe(const ProjectDescribeResult& r) {
  if (!r.project) {
    frame::Stdout() << "Project not found\n";
    return base::Ok();
  }
  const auto& p = *r.project;
  auto t = NewTable();
  t->SetTitle("Project Details");
  t->AppendRow({"ID", Cell(p.id)});
  t->AppendRow({"Name", Cell(p.name)});
  t->AppendRow({"Description", Cell(p.description)});
  // The organization row is dropped when there is none, while the two version rows stay in place
  // and show "-" instead.
  if (p.organization) t->AppendRow({"Organization", Cell(p.organization->name)});
  t->AppendRow({"Latest Version", p.latest_version ? Cell(p.latest_version->version) : "-"});
  t->AppendRow({"Latest Released Version",
                p.latest_released_version ? Cell(p.latest_released_version->version) : "-"});
  std::string products;
  // The separator goes in front of a name unless the joined text is still empty, so "web" then
  // "api" gives "web, api". With no products the text stays empty and is left to OrDash on the
  // next line.
  for (const auto& pr : p.products) products += (products.empty() ? "" : ", ") + Cell(pr.name);
  t->AppendRow({"Products", OrDash(products)});
  t->AppendRow({"Workflow Runs", std::to_string(p.workflow_runs_count)});
  t->AppendRow({"Last Workflow Run", OrDash(p.last_workflow_run_at)});
  t->AppendRow({"Created At", p.created_at});
  t->AppendRow({"Updated At", p.updated_at});
  t->Render();
  return base::Ok();
}

// There is no special case for an empty result here, unlike PrintVersionList: the header and the
// page footer are still printed, with zero rows between them.
base::Status PrintProjectList(const ProjectListResult& r) {
  auto t = NewTable();
  t->AppendHeader({"Name", "Description", "Products", "Latest Version", "Workflow Runs", "Last Run",
                   "Created At"});
  for (const auto& p : r.projects) {
    // The limit of 40 applies to what Cell returns and not to the raw description, so the order of
    // the two calls matters. The products column holds a count; the names themselves are in the
    // describe table.
    t->AppendRow(
        {Cell(p.name), Truncate(Cell(p.description), 40), std::to_string(p.products.size()),
         p.latest_version ? Cell(p.latest_version->version) : "-",
         std::to_string(p.workflow_runs_count), OrDash(p.last_workflow_run_at), p.created_at});
  }
  t->Render();
  PrintPageFooter(r.pagination, "projects");
  return base::Ok();
}

base::Status PrintProjectDelete(const ProjectDeleteResult& r) {
  if (r.success) frame::Stdout() << "Project deleted successfully\n";
  return base::Ok();
}

std::unique_ptr<cli::Command> NewListCmd() {
  struct V {
    std::string name, description;
    PageFlags page;
  };
  // The flags write into this object when the command line is parsed, which is after this function
  // has returned. Both closures share ownership of it, so the raw pointers given to StringVar stay
  // valid as long as the command keeps its closures.
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List projects",
      .example = "  # List all projects\n"
                 "  quillbeam project list\n"
                 "\n"
                 "  # List projects with pagination\n"
                 "  quillbeam project list --page 2 --limit 10\n"
                 "\n"
                 "  # Filter by project name\n"
                 "  quillbeam project list --name my-project\n"
                 "\n"
                 "  # Filter by description\n"
                 "  quillbeam project list --description \"production\"",
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->page.Check(); },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // An empty string and a flag that was not given look the same here, and both become
        // nullopt. With just --name web, name holds "web" and description stays without a value.
        std::optional<std::string> name, description;
        if (!v->name.empty()) name = v->name;
        if (!v->description.empty()) description = v->description;
        auto r = TRY(platform::ProjectList(opts, name, description)
                         .Run(base::Context::Background(), v->page.page, v->page.limit));
        return EncodeOutput<ProjectListResult>(opts, r, PrintProjectList);
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "filter by project name");
  cmd->Flags().StringVar(&v->description, "description", "", "", "filter by description");
  v->page.AddFlags(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> NewDescribeCmd() {
  // A single flag needs no struct, but the string is shared for the same reason: run reads it long
  // after this function's locals are gone.
  auto name = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a project",
      .example = "  # Describe a project by name\n"
                 "  quillbeam project describe --name my-project",
      .run = [name](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProjectDescribe(opts, *name).Run(base::Context::Background()));
        return EncodeOutput<ProjectDescribeResult>(opts, r, PrintProjectDescribe);
      },
  });
  cmd->Flags().StringVar(name.get(), "name", "", "", "project name").Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewCreateCmd() {
  struct V {
    std::string name, description;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "create",
      .short_help = "Create a new project",
      .example = "  # Create a project with name and description\n"
                 "  quillbeam project create --name my-project --description \"My project "
                 "description\"\n"
                 "\n"
                 "  # Create a project with just a name\n"
                 "  quillbeam project create --name my-project",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // The description goes through as a plain string, so leaving the flag out sends an empty
        // one. Update passes an optional instead, because there "not given" has to differ from a
        // new text.
        auto r = TRY(platform::ProjectCreate(opts, v->name, v->description)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProjectDescribeResult>(opts, r, PrintProjectDescribe);
      },
  });
  cmd->Flags()
      .StringVar(&v->name, "name", "", "",
                 "project name (DNS-1123 format: lowercase, numbers, hyphens)")
      .Required();
  cmd->Flags().StringVar(&v->description, "description", "", "", "project description");
  return cmd;
}

std::unique_ptr<cli::Command> NewUpdateCmd() {
  struct V {
    std::string name, description;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "update",
      .short_help = "Update a project",
      .example = "  # Update project description\n"
                 "  quillbeam project update --name my-project --description \"New description\"",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        std::optional<std::string> description;
        // Just a non-empty description is passed on. With --name alone the update still runs and
        // carries nullopt, and an empty --description counts as not given.
        if (!v->description.empty()) description = v->description;
        auto r = TRY(
            platform::ProjectUpdate(opts, v->name, description).Run(base::Context::Background()));
        return EncodeOutput<ProjectDescribeResult>(opts, r, PrintProjectDescribe);
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "project name").Required();
  cmd->Flags().StringVar(&v->description, "description", "", "", "new project description");
  return cmd;
}

std::unique_ptr<cli::Command> NewDeleteCmd() {
  auto name = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = "Delete a project",
      .example = "  # Delete a project (with confirmation prompt)\n"
                 "  quillbeam project delete --name my-project\n"
                 "\n"
                 "  # Delete a project without confirmation\n"
                 "  quillbeam project delete --name my-project --yes",
      .run = [name](cli::Command& self, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // There are three ways on from here: an error returns through TRY, a refusal prints one
        // line and returns Ok, and a yes goes on to the delete. The options are built first, so a
        // failure there shows before the user is asked anything.
        bool yes = TRY(ConfirmOrAbort(
            self, fmt::format("Are you sure you want to delete project '{}'?.", *name)));
        if (!yes) {
          frame::Stdout() << "Project deletion cancelled\n";
          return base::Ok();
        }
        auto r = TRY(platform::ProjectDelete(opts, *name).Run(base::Context::Background()));
        return EncodeOutput<ProjectDeleteResult>(opts, r, PrintProjectDelete);
      },
  });
  cmd->Flags().StringVar(name.get(), "name", "", "", "project name").Required();
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewProjectCmd() {
  auto cmd = cli::Command::New({.use = "project", .short_help = "Project operations"});
  cmd->AddCommand(NewListCmd());
  cmd->AddCommand(NewDescribeCmd());
  cmd->AddCommand(NewCreateCmd());
  cmd->AddCommand(NewUpdateCmd());
  cmd->AddCommand(NewDeleteCmd());
  cmd->AddCommand(NewProjectVersionCmd());
  // This comes last so that the command it receives already has its six subcommands attached. One
  // of them is the version group, whose own builder makes no such call.
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
