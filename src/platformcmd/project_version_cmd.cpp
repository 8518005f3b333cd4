// `project version`: list, describe, create, update and delete the
// versions of a project.
#include <fmt/format.h>

#include "platform/projects.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::ProjectVersionDescribeResult;
using platform::ProjectVersionListResult;

// Describe, create and update of a version share this printer. Dates that are not set lose their
// whole row here, whereas PrintVersionList has fixed columns to fill and writes "N/A" for them.
base::Status PrintVersionDescribe(const ProjectVersionDescribeResult& r) {
  const auto& v = r.version;
  auto t = NewTable();
  t->AppendRow({"ID", Cell(v.id)});
  t->AppendRow({"Version", Cell(v.version)});
  t->AppendRow({"Latest", YesNo(v.latest)});
  // The stored flag is the opposite of the label: pre_release true is shown as not released.
  // PrintVersionList inverts it in the same way, so the two have to change together.
  t->AppendRow({"Released", YesNo(!v.pre_release)});
  t->AppendRow({"Project ID", Cell(v.project_id)});
  t->AppendRow({"Workflow Runs", std::to_string(v.workflow_runs_count)});
  if (v.created_at) t->AppendRow({"Created", DateText(*v.created_at)});
  if (v.released_at) t->AppendRow({"Released At", DateText(*v.released_at)});
  if (v.last_workflow_run_at)
    t->AppendRow({"Last Workflow Run", DateText(*v.last_workflow_run_at)});
  if (!r.frameworks.empty()) {
    std::string names;
    // Names are joined with ", " and the ones that do not apply are marked: frameworks a and b,
    // with b not applicable, give "a, b (N/A)". The check around the loop keeps the row out when
    // there are no frameworks.
    for (const auto& f : r.frameworks) {
      if (!names.empty()) names += ", ";
      names += Cell(f.name) + (f.not_applicable ? " (N/A)" : "");
    }
    t->AppendRow({"Frameworks", names});
  }
  t->Render();
  frame::Stdout() << "\n";
  return base::Ok();
}

base::Status PrintVersionList(const ProjectVersionListResult& r) {
  // An empty result prints this one line and no header. Returning Ok lets the list command carry
  // on to LogPageRange, which then gets a count of 0.
  if (r.project_versions.empty()) {
    frame::Stdout() << "No project versions found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Version", "Latest", "Released", "Workflow Runs", "Created", "Released At"});
  for (const auto& v : r.project_versions) {
    t->AppendRow({Cell(v.version), YesNo(v.latest), YesNo(!v.pre_release),
                  std::to_string(v.workflow_runs_count), DateText(v.created_at, "N/A"),
                  DateText(v.released_at, "N/A")});
  }
  t->Render();
  return base::Ok();
}

std::unique_ptr<cli::Command> NewProjectVersionListCmd() {
  struct V {
    std::string project, name, status;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List project versions",
      .example = "  # List all versions for a project\n"
                 "  quillbeam project version list --project my-project\n"
                 "\n"
                 "  # List with pagination\n"
                 "  quillbeam project version list --project my-project --page 2 --limit 10\n"
                 "\n"
                 "  # Filter by version name\n"
                 "  quillbeam project version list --project my-project --name v1\n"
                 "\n"
                 "  # Filter by status\n"
                 "  quillbeam project version list --project my-project --status released",
      .pre_run = [v](cli::Command&, const cli::Args&) -> base::Status {
        // The page is checked first, so when both the page and the status are bad, the page error
        // is the one reported. The status comparison is exact, so "Released" is refused, while an
        // empty status passes and means no filter.
        TRY(v->page.Check());
        if (!v->status.empty() && v->status != "prerelease" && v->status != "released")
          return base::Fail("status must be one of: prerelease, released");
        return base::Ok();
      },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        std::optional<std::string> name;
        std::optional<int> status;
        if (!v->name.empty()) name = v->name;
        // This two-way choice relies on pre_run having let through just the two known words:
        // "prerelease" gives 1 and any other non-empty text gives 2. A third status accepted above
        // without its own case here would be sent as 2.
        if (!v->status.empty()) status = v->status == "prerelease" ? 1 : 2;
        auto r = TRY(platform::ProjectVersionList(opts, v->project, name, status)
                         .Run(base::Context::Background(), v->page.page, v->page.limit));
        TRY(EncodeOutput<ProjectVersionListResult>(opts, r, PrintVersionList));
        // The range is logged once the output has gone out without an error. It is done here and
        // not in PrintVersionList, so it does not depend on that printer being called. The count
        // is the number of versions in this page.
        LogPageRange(opts, r.pagination, r.project_versions.size());
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(&v->project, "project", "", "", "project name").Required();
  cmd->Flags().StringVar(&v->name, "name", "", "", "filter by version name");
  cmd->Flags().StringVar(&v->status, "status", "", "", "filter by status (prerelease, released)");
  v->page.AddFlags(*cmd);
  return cmd;
}

// Flag storage for the four commands that address a single version, which takes both the project
// and the version name. Commands with further flags derive from it, so AddNames can bind the base
// part of their own struct.
struct Names {
  std::string project, name;
};

// Pointers into n are handed to the flag set, so n has to outlive the parsing of the command line.
// The callers pass the object that their run closure shares, which keeps it alive together with
// the command.
void AddNames(cli::Command& cmd, Names& n) {
  cmd.Flags().StringVar(&n.project, "project", "", "", "project name").Required();
  cmd.Flags().StringVar(&n.name, "name", "", "", "version name").Required();
}

std::unique_ptr<cli::Command> NewProjectVersionDescribeCmd() {
  auto v = std::make_shared<Names>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a project version",
      .example = "  # Describe a specific version\n"
                 "  quillbeam project version describe --project my-project --name v1.0.0",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProjectVersionDescribe(opts, v->project, v->name)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProjectVersionDescribeResult>(opts, r, PrintVersionDescribe);
      },
  });
  AddNames(*cmd, *v);
  return cmd;
}

std::unique_ptr<cli::Command> NewProjectVersionCreateCmd() {
  struct V : Names {
    bool released = false, mark_latest = true;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "create",
      .short_help = "Create a new project version",
      .example = "  # Create a new prerelease version\n"
                 "  quillbeam project version create --project my-project --name v1.0.0\n"
                 "\n"
                 "  # Create a released version\n"
                 "  quillbeam project version create --project my-project --name v1.0.0 "
                 "--is-released\n"
                 "\n"
                 "  # Create a version without promoting it to latest\n"
                 "  quillbeam project version create --project my-project --name v1.0.0 "
                 "--mark-latest=false",
      .run = [v](cli::Command& self, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // mark has three states. Without the flag, mark_latest is true by default but nullopt is
        // sent, leaving the choice to the action; --mark-latest sends true and --mark-latest=false
        // sends false. The name given to Lookup must match the one registered below. The released
        // value has no such third state and is passed each time.
        std::optional<bool> mark;
        if (self.Flags().Lookup("mark-latest")->Changed()) mark = v->mark_latest;
        auto r = TRY(platform::ProjectVersionCreate(opts, v->project, v->name, v->released, mark)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProjectVersionDescribeResult>(opts, r, PrintVersionDescribe);
      },
  });
  AddNames(*cmd, *v);
  cmd->Flags().BoolVar(&v->released, "is-released", "", false, "mark the version as released");
  cmd->Flags().BoolVar(&v->mark_latest, "mark-latest", "", true,
                       "promote the new version to latest; pass --mark-latest=false to skip "
                       "promotion");
  return cmd;
}

std::unique_ptr<cli::Command> NewProjectVersionUpdateCmd() {
  struct V : Names {
    bool released = false, mark_latest = false;
    // These record whether a flag was typed, which the values alone cannot tell: false may be the
    // default or an explicit --is-released=false.
    bool released_given = false, mark_given = false;
    std::string new_name;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "update",
      .short_help = "Update a project version",
      .example = "  # Mark a version as released\n"
                 "  quillbeam project version update --project my-project --name v1.0.0 "
                 "--is-released\n"
                 "\n"
                 "  # Rename a version\n"
                 "  quillbeam project version update --project my-project --name v1.0.0 "
                 "--new-name v1.0.1\n"
                 "\n"
                 "  # Promote a version to latest (e.g. to recover after an auto-created PR "
                 "version took over)\n"
                 "  quillbeam project version update --project my-project --name v1.0.0 "
                 "--mark-latest",
      .pre_run = [v](cli::Command& self, const cli::Args&) -> base::Status {
        // run reads these two results instead of asking the flag set itself, so this step has to
        // come before it. If it were left out, both would stay false and the typed flags would be
        // dropped without a message.
        v->released_given = self.Flags().Lookup("is-released")->Changed();
        v->mark_given = self.Flags().Lookup("mark-latest")->Changed();
        return base::Ok();
      },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        std::optional<bool> released, mark;
        std::optional<std::string> new_name;
        // Fields that were not given stay nullopt. For example, --is-released=false sends released
        // as false, while leaving the flag out sends no value for it. The new name has no such
        // marker, so an empty --new-name counts as not given.
        if (v->released_given) released = v->released;
        if (v->mark_given) mark = v->mark_latest;
        if (!v->new_name.empty()) new_name = v->new_name;
        auto r =
            TRY(platform::ProjectVersionUpdate(opts, v->project, v->name, released, new_name, mark)
                    .Run(base::Context::Background()));
        return EncodeOutput<ProjectVersionDescribeResult>(opts, r, PrintVersionDescribe);
      },
  });
  AddNames(*cmd, *v);
  cmd->Flags().BoolVar(&v->released, "is-released", "", false,
                       "mark the version as released or prerelease");
  cmd->Flags().StringVar(&v->new_name, "new-name", "", "", "new version name");
  cmd->Flags().BoolVar(&v->mark_latest, "mark-latest", "", false,
                       "mark this version as the latest version of the project");
  return cmd;
}

std::unique_ptr<cli::Command> NewProjectVersionDeleteCmd() {
  struct V : Names {
    bool yes = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = "Delete a project version",
      .example = "  # Delete a specific version (with confirmation prompt)\n"
                 "  quillbeam project version delete --project my-project --name v1.0.0\n"
                 "\n"
                 "  # Delete a version without confirmation\n"
                 "  quillbeam project version delete --project my-project --name v1.0.0 --yes",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // The order inside the condition matters: with --yes the left side is false and the prompt
        // is never shown. A refusal is a normal outcome and returns Ok.
        if (!v->yes && !ConfirmationPrompt(fmt::format(
                           "Are you sure you want to delete version '{}' from project '{}'?.",
                           v->name, v->project))) {
          frame::Stdout() << "Project version deletion cancelled\n";
          return base::Ok();
        }
        // The status of the action is the result of the command, and nothing is printed here when
        // the delete succeeds.
        return platform::ProjectVersionDelete(opts, v->project, v->name)
            .Run(base::Context::Background());
      },
  });
  AddNames(*cmd, *v);
  cmd->Flags().BoolVar(&v->yes, "yes", "y", false, "skip confirmation prompt");
  return cmd;
}

}  // namespace

// Visible outside this namespace block because NewProjectCmd attaches the group below `project`.
// ChecksAfterPreRun is left to that parent, which calls it after this group has been added.
std::unique_ptr<cli::Command> NewProjectVersionCmd() {
  auto cmd = cli::Command::New({.use = "version", .short_help = "Project version operations"});
  cmd->AddCommand(NewProjectVersionListCmd());
  cmd->AddCommand(NewProjectVersionDescribeCmd());
  cmd->AddCommand(NewProjectVersionCreateCmd());
  cmd->AddCommand(NewProjectVersionUpdateCmd());
  cmd->AddCommand(NewProjectVersionDeleteCmd());
  return cmd;
}

}  // namespace qb::platformcmd
