// `product version`: the versions of a product, their attached projects
// and frameworks.
#include <fmt/format.h>

#include "cli/flag_groups.h"
#include "platform/attachments.h"
#include "platform/products.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::ProductVersionDescribeResult;
using platform::ProductVersionListResult;

std::string ProjectsCell(const platform::ProductVersionItem& v) {
  std::string out;
  for (const auto& p : v.projects) {
    if (!out.empty()) out += ", ";
    out += Cell(p.project_name);
    if (p.track_latest) {
      out += " (track latest)";
    } else if (!p.version_name.empty()) {
      out += " (" + Cell(p.version_name) + ")";
    }
  }
  return OrDash(out);
}

std::string FrameworksCell(const platform::ProductVersionItem& v) {
  std::string out;
  for (const auto& f : v.frameworks) {
    if (!out.empty()) out += ", ";
    out += Cell(f.name);
  }
  return OrDash(out);
}

base::Status PrintProductVersionDescribe(const ProductVersionDescribeResult& r) {
  if (!r.version) {
    frame::Stdout() << "Product version not found\n";
    return base::Ok();
  }
  const auto& v = *r.version;
  auto t = NewTable();
  t->SetTitle("Product Version Details");
  t->AppendRow({"ID", Cell(v.id)});
  t->AppendRow({"Name", Cell(v.name)});
  t->AppendRow({"Description", Cell(v.description)});
  t->AppendRow({"Status", Cell(v.status)});
  t->AppendRow({"Created At", v.created_at});
  t->AppendRow({"Updated At", v.updated_at});
  if (!v.released_at.empty()) t->AppendRow({"Released At", v.released_at});
  t->AppendRow({"Projects", ProjectsCell(v)});
  t->AppendRow({"Frameworks", FrameworksCell(v)});
  t->Render();
  frame::Stdout() << "\n";
  return base::Ok();
}

base::Status PrintProductVersionList(const ProductVersionListResult& r) {
  if (r.versions.empty()) {
    frame::Stdout() << "No product versions found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"ID", "Name", "Status", "Created At"});
  for (const auto& v : r.versions)
    t->AppendRow({Cell(v.id), Cell(v.name), Cell(v.status), v.created_at});
  t->Render();
  return base::Ok();
}

struct ProductVersionNames {
  std::string product, version;
};

std::unique_ptr<cli::Command> NewProductVersionListCmd() {
  struct V {
    std::string product;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List product versions",
      .example = "  # List all versions for a product\n"
                 "  quillbeam product version list --product my-product\n"
                 "\n"
                 "  # List with pagination\n"
                 "  quillbeam product version list --product my-product --page 2 --limit 10",
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->page.Check(); },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductVersionList(opts, v->product)
                         .Run(base::Context::Background(), v->page.page, v->page.limit));
        TRY(EncodeOutput<ProductVersionListResult>(opts, r, PrintProductVersionList));
        LogPageRange(opts, r.pagination, r.versions.size());
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  v->page.AddFlags(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> NewProductVersionDescribeCmd() {
  auto v = std::make_shared<ProductVersionNames>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a product version",
      .example = "  # Describe a specific version\n"
                 "  quillbeam product version describe --product my-product --version v1.0.0",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductVersionDescribe(opts, v->product, v->version)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductVersionDescribeResult>(opts, r, PrintProductVersionDescribe);
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->version, "version", "", "", "version name").Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewProductVersionCreateCmd() {
  struct V {
    std::string product, name, description, from_version;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "create",
      .short_help = "Create a new product version",
      .example = "  # Create a new version\n"
                 "  quillbeam product version create --product my-product --name v1.0.0\n"
                 "\n"
                 "  # Create a version with description\n"
                 "  quillbeam product version create --product my-product --name v1.0.0 "
                 "--description \"Initial release\"\n"
                 "\n"
                 "  # Clone from an existing version\n"
                 "  quillbeam product version create --product my-product --name v2.0.0 "
                 "--from-version v1.0.0",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductVersionCreate(opts, v->product, v->name, v->description,
                                                    v->from_version)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductVersionDescribeResult>(opts, r, PrintProductVersionDescribe);
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->name, "name", "", "", "version name").Required();
  cmd->Flags().StringVar(&v->description, "description", "", "", "version description");
  cmd->Flags().StringVar(&v->from_version, "from-version", "", "",
                         "clone from existing version (by name)");
  return cmd;
}

std::unique_ptr<cli::Command> NewProductVersionUpdateCmd() {
  struct V {
    std::string product, version, new_name, description;
    bool released = false;
    bool released_given = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "update",
      .short_help = "Update a product version",
      .example = "  # Mark a version as released\n"
                 "  quillbeam product version update --product my-product --version v1.0.0 "
                 "--is-released\n"
                 "\n"
                 "  # Rename a version\n"
                 "  quillbeam product version update --product my-product --version v1.0.0 "
                 "--new-name v1.0.1\n"
                 "\n"
                 "  # Update description\n"
                 "  quillbeam product version update --product my-product --version v1.0.0 "
                 "--description \"Updated description\"",
      .pre_run = [v](cli::Command& self, const cli::Args&) -> base::Status {
        v->released_given = self.Flags().Lookup("is-released")->Changed();
        return base::Ok();
      },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        std::optional<std::string> new_name, description;
        std::optional<bool> released;
        if (!v->new_name.empty()) new_name = v->new_name;
        if (!v->description.empty()) description = v->description;
        if (v->released_given) released = v->released;
        auto r = TRY(platform::ProductVersionUpdate(opts, v->product, v->version, new_name,
                                                    description, released)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductVersionDescribeResult>(opts, r, PrintProductVersionDescribe);
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->version, "version", "", "", "version name").Required();
  cmd->Flags().BoolVar(&v->released, "is-released", "", false,
                       "mark the version as released or prerelease");
  cmd->Flags().StringVar(&v->new_name, "new-name", "", "", "new version name");
  cmd->Flags().StringVar(&v->description, "description", "", "", "new version description");
  return cmd;
}

std::unique_ptr<cli::Command> NewProductVersionDeleteCmd() {
  struct V {
    std::string product, version;
    bool yes = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = "Delete a product version",
      .example = "  # Delete a specific version\n"
                 "  quillbeam product version delete --product my-product --version v1.0.0\n"
                 "\n"
                 "  # Delete a version without confirmation\n"
                 "  quillbeam product version delete --product my-product --version v1.0.0 --yes",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        if (!v->yes && !ConfirmationPrompt(fmt::format(
                           "Are you sure you want to delete version '{}' from product '{}'?.",
                           v->version, v->product))) {
          frame::Stdout() << "Product version deletion cancelled\n";
          return base::Ok();
        }
        return platform::ProductVersionDelete(opts, v->product, v->version)
            .Run(base::Context::Background());
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->version, "version", "", "", "version name").Required();
  cmd->Flags().BoolVar(&v->yes, "yes", "y", false, "skip confirmation prompt");
  return cmd;
}

std::unique_ptr<cli::Command> NewAttachProjectCmd() {
  struct V {
    std::string product, version, project, project_version;
    bool track_latest = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "attach-project",
      .short_help = "Attach a project to a product version",
      .long_help = "Attach a project to a product version, pinned to a project version or "
                   "tracking the latest one.\n"
                   "\n"
                   "If the project is already attached, the command changes the attached project "
                   "version to the new value.",
      .example = "  # Attach a project tracking latest version\n"
                 "  quillbeam product version attach-project --product my-product --version "
                 "v1.0.0 --project my-project --track-latest\n"
                 "\n"
                 "  # Attach a project with a specific version\n"
                 "  quillbeam product version attach-project --product my-product --version "
                 "v1.0.0 --project my-project --project-version v2.0.0\n"
                 "\n"
                 "  # Move an attached project to a new project version\n"
                 "  quillbeam product version attach-project --product my-product --version "
                 "v1.0.0 --project my-project --project-version v2.1.0",
      .run = [v](cli::Command& self, const cli::Args&) -> base::Status {
        bool pinned = self.Flags().Lookup("project-version")->Changed();
        if (!v->track_latest && !pinned)
          return base::Fail("either --project-version or --track-latest is required");
        auto opts = TRY(platform::NewActionOpts());
        std::optional<std::string> project_version;
        if (pinned) project_version = v->project_version;
        auto r = TRY(platform::ProductVersionAttachProject(opts, v->product, v->version, v->project,
                                                           project_version, v->track_latest)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductVersionDescribeResult>(opts, r, PrintProductVersionDescribe);
      },
  });
  const char* both = "(use either --project-version or --track-latest)";
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->version, "version", "", "", "product version name").Required();
  cmd->Flags().StringVar(&v->project, "project", "", "", "project name").Required();
  cmd->Flags().StringVar(&v->project_version, "project-version", "", "",
                         fmt::format("project version name {}", both));
  cmd->Flags().BoolVar(&v->track_latest, "track-latest", "", false,
                       fmt::format("track the latest project version {}", both));
  cli::MarkFlagsMutuallyExclusive(*cmd, {"project-version", "track-latest"});
  cli::MarkFlagsOneRequired(*cmd, {"project-version", "track-latest"});
  return cmd;
}

std::unique_ptr<cli::Command> NewDetachProjectCmd() {
  struct V {
    std::string product, version, project;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "detach-project",
      .short_help = "Detach a project from a product version",
      .example = "  # Detach a project from a product version\n"
                 "  quillbeam product version detach-project --product my-product --version "
                 "v1.0.0 --project my-project",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductVersionDetachProject(opts, v->product, v->version, v->project)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductVersionDescribeResult>(opts, r, PrintProductVersionDescribe);
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->version, "version", "", "", "product version name").Required();
  cmd->Flags().StringVar(&v->project, "project", "", "", "project name").Required();
  return cmd;
}

// The hidden forerunners of `applicability set` and `remove`.
std::unique_ptr<cli::Command> NewVersionFrameworkCmd(bool attach) {
  struct V {
    std::string product, version, framework;
  };
  auto v = std::make_shared<V>();
  std::string verb = attach ? "attach" : "detach";
  auto cmd = cli::Command::New({
      .use = verb + "-framework",
      .short_help = attach ? "Attach a framework to a product version"
                           : "Detach a framework from a product version",
      .example = fmt::format("  # {} a framework {} a product version\n"
                             "  quillbeam product version {}-framework --product my-product "
                             "--version v1.0.0 --framework my-framework",
                             attach ? "Attach" : "Detach", attach ? "to" : "from", verb),
      .deprecated = attach ? "use \"quillbeam product version applicability set --product "
                             "<product> --version <version> --framework <name> --state "
                             "applicable\" instead"
                           : "use \"quillbeam product version applicability remove --product "
                             "<product> --version <version> --framework <name>\" instead",
      .hidden = true,
      .run = [v, attach](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto ctx = base::Context::Background();
        if (attach)
          return platform::ProductVersionAttachFramework(opts, v->product, v->version, v->framework)
              .Run(ctx);
        return platform::ProductVersionDetachFramework(opts, v->product, v->version, v->framework)
            .Run(ctx);
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->version, "version", "", "", "product version name").Required();
  cmd->Flags().StringVar(&v->framework, "framework", "", "", "framework name").Required();
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewProductVersionCmd() {
  auto cmd = cli::Command::New({.use = "version", .short_help = "Product version operations"});
  cmd->AddCommand(NewProductVersionListCmd());
  cmd->AddCommand(NewProductVersionDescribeCmd());
  cmd->AddCommand(NewProductVersionCreateCmd());
  cmd->AddCommand(NewProductVersionUpdateCmd());
  cmd->AddCommand(NewProductVersionDeleteCmd());
  cmd->AddCommand(NewAttachProjectCmd());
  cmd->AddCommand(NewDetachProjectCmd());
  cmd->AddCommand(NewVersionFrameworkCmd(true));
  cmd->AddCommand(NewVersionFrameworkCmd(false));
  cmd->AddCommand(NewProductVersionApplicabilityCmd());
  return cmd;
}

}  // namespace qb::platformcmd
