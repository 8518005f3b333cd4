// `product version applicability`: which frameworks a product version has
// and which of their requirements apply to each attached project.
#include <fmt/format.h>

#include <map>

#include "platform/applicability_actions.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::ProductVersionApplicabilityResult;

const std::map<std::string, std::string, std::less<>>& StateLabels() {
  static const auto* labels = new std::map<std::string, std::string, std::less<>>{
      {"inherited", "inherited"},
      {"applicable", "applicable"},
      {"partial", "partially applicable"},
      {"not-applicable", "not applicable"},
  };
  return *labels;
}

std::string StateLabel(std::string_view state) {
  auto it = StateLabels().find(state);
  return it == StateLabels().end() ? "" : it->second;
}

void AppendApplicabilityRows(frame::TableWriter& t, const std::string& label,
                             const platform::ApplicabilityItem& a) {
  if (a.requirements.empty()) {
    t.AppendRow({label, StateLabel(a.state), "", Cell(a.reason)});
    return;
  }
  bool first = true;
  for (const auto& r : a.requirements) {
    t.AppendRow({first ? label : "", first ? StateLabel(a.state) : "", Cell(r.requirement_name),
                 Cell(r.reason)});
    first = false;
  }
}

base::Status PrintApplicability(const ProductVersionApplicabilityResult& r) {
  if (r.frameworks.empty()) {
    frame::Stdout() << "No frameworks attached to the product version\n";
    return base::Ok();
  }
  for (const auto& f : r.frameworks) {
    auto t = NewTable();
    t->SetTitle("Framework: " + Cell(f.framework_name));
    t->AppendHeader({"Applies to", "State", "Requirement", "Reason"});
    t->SetColumnMaxWidth(3, 80);
    AppendApplicabilityRows(*t, "Product defaults", f.defaults);
    for (const auto& p : f.projects) {
      t->AppendSeparator();
      AppendApplicabilityRows(*t, Cell(p.project_name), p.applicability);
    }
    t->Render();
  }
  return base::Ok();
}

// A change made in the background has no matrix to show yet.
base::Status EncodeApplicabilityOutput(const platform::ActionOpts& opts,
                                       const std::optional<ProductVersionApplicabilityResult>& r) {
  if (r) return EncodeOutput<ProductVersionApplicabilityResult>(opts, *r, PrintApplicability);
  std::string format = OutputFormat(opts);
  if (format == "json") {
    frame::Stdout() << "{}\n";
    return base::Ok();
  }
  if (format == "table") return base::Ok();
  return std::unexpected(frame::ErrFormatNotImplemented());
}

constexpr const char* kNamesHelp =
    " names, not the display names that the web app shows.\n"
    "Find framework names with \"quillbeam framework list\".";
constexpr const char* kRequirementNamesHelp =
    " Find requirement names with\n"
    "\"quillbeam requirement list --framework <name>\" or \"quillbeam framework describe --name "
    "<name>\".";

struct Target {
  std::string product, version, framework, project;
  void AddFlags(cli::Command& cmd, bool framework_flag) {
    cmd.Flags().StringVar(&product, "product", "", "", "product name").Required();
    cmd.Flags().StringVar(&version, "version", "", "", "product version name").Required();
    if (framework_flag)
      cmd.Flags().StringVar(&framework, "framework", "", "", "framework name").Required();
  }
};

std::unique_ptr<cli::Command> NewApplicabilityDescribeCmd() {
  auto v = std::make_shared<Target>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe the framework applicability of a product version",
      .long_help = "Show the applicability matrix of a product version: the product-level "
                   "defaults\nof each framework, and the state of each attached project for each "
                   "framework, with the reasons.",
      .example = "  # Describe the framework applicability of a product version\n"
                 "  quillbeam product version applicability describe --product my-product "
                 "--version v1.0.0",
      .args = cli::NoArgs(),
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductVersionApplicabilityDescribe(opts, v->product, v->version)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductVersionApplicabilityResult>(opts, r, PrintApplicability);
      },
  });
  v->AddFlags(*cmd, false);
  return cmd;
}

std::unique_ptr<cli::Command> NewSetCmd() {
  struct V : Target {
    platform::ApplicabilitySetOpts set;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "set",
      .short_help =
          "Set the applicability of a framework for a project or for the product-level defaults",
      .long_help =
          "Set the applicability of a framework in a product version.\n"
          "\n"
          "With --project, the command sets the state of that project for the framework: "
          "applicable,\npartial or not-applicable. Without --project, it sets the product-level "
          "defaults of the\nframework: applicable or partial. The defaults apply to every project "
          "that inherits them.\n"
          "\n"
          "The command replaces the previous state of that project, or of the defaults, for the "
          "framework.\nOther projects and other frameworks do not change.\n"
          "\n"
          "When the product version does not have the framework, the command attaches it only "
          "with\n--state applicable and no --project. The framework then has applicable defaults, "
          "and every\nproject inherits them. The platform attaches the framework in the "
          "background, so the change\ntakes effect shortly after the command returns. Check it "
          "with \"applicability describe\".\nFor other changes, attach the framework first, then "
          "run the command again.\n"
          "\n"
          "--state partial takes the requirements that do not apply. Give one --requirement flag "
          "for\neach requirement, as NAME=REASON or as NAME. A requirement without its own reason "
          "takes the\n--reason value. Each requirement must have a reason.\n"
          "\n"
          "--state not-applicable applies to the full framework and takes a --reason.\n"
          "\n"
          "The command takes" +
          std::string(kNamesHelp) + kRequirementNamesHelp,
      .example =
          "  # Attach a framework to a product version, applicable to all its projects\n"
          "  quillbeam product version applicability set --product my-product --version v1.0.0 "
          "\\\n"
          "    --framework my-framework --state applicable\n"
          "\n"
          "  # Mark a framework as not applicable to a project\n"
          "  quillbeam product version applicability set --product my-product --version v1.0.0 "
          "\\\n"
          "    --framework my-framework --project my-project --state not-applicable \\\n"
          "    --reason \"the project ships no runtime code\"\n"
          "\n"
          "  # Mark two requirements as not applicable to a project, each with its own reason\n"
          "  quillbeam product version applicability set --product my-product --version v1.0.0 "
          "\\\n"
          "    --framework my-framework --project my-project --state partial \\\n"
          "    --requirement \"sbom-present=the SBOM comes from the vendor\" \\\n"
          "    --requirement \"container-signed=the project ships no container\"\n"
          "\n"
          "  # Mark two requirements as not applicable to a project, with the same reason\n"
          "  quillbeam product version applicability set --product my-product --version v1.0.0 "
          "\\\n"
          "    --framework my-framework --project my-project --state partial \\\n"
          "    --requirement sbom-present --requirement container-signed --reason \"the project is "
          "a library\"\n"
          "\n"
          "  # Mark a framework as applicable to a project, also when the defaults exclude some "
          "requirements\n"
          "  quillbeam product version applicability set --product my-product --version v1.0.0 "
          "\\\n"
          "    --framework my-framework --project my-project --state applicable\n"
          "\n"
          "  # Exclude a requirement in the product-level defaults\n"
          "  quillbeam product version applicability set --product my-product --version v1.0.0 "
          "\\\n"
          "    --framework my-framework --state partial --requirement \"sbom-present=covered by "
          "the vendor\"",
      .args = cli::NoArgs(),
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        TRY(CheckFormat(opts));
        auto r = TRY(platform::ProductVersionApplicabilitySet(opts, v->product, v->version,
                                                              v->framework, v->project, v->set)
                         .Run(base::Context::Background()));
        return EncodeApplicabilityOutput(opts, r);
      },
  });
  v->AddFlags(*cmd, true);
  cmd->Flags().StringVar(
      &v->project, "project", "", "",
      "project name (optional, without it the command sets the product-level defaults)");
  cmd->Flags()
      .StringVar(&v->set.state, "state", "", "",
                 "applicability state: applicable, partial or not-applicable (not-applicable "
                 "needs --project)")
      .Required();
  cmd->Flags().StringArrayVar(&v->set.requirements, "requirement", "", {},
                              "requirement that does not apply, as NAME=REASON or NAME, "
                              "repeatable (--state partial only)");
  cmd->Flags().StringVar(&v->set.reason, "reason", "", "",
                         "reason why the framework does not apply (required with --state "
                         "not-applicable), or the default reason of each --requirement without "
                         "its own");
  return cmd;
}

std::unique_ptr<cli::Command> NewResetCmd() {
  auto v = std::make_shared<Target>();
  auto cmd = cli::Command::New({
      .use = "reset",
      .short_help =
          "Reset the applicability of a framework for a project or for the product-level defaults",
      .long_help = "Reset the applicability of a framework in a product version.\n"
                   "\n"
                   "With --project, the project inherits the product-level defaults of the "
                   "framework again.\nWithout --project, the product-level defaults of the "
                   "framework become applicable again,\nwith no excluded requirements. Other "
                   "projects and other frameworks do not change.\nThe product version must have "
                   "the framework.\n"
                   "\n"
                   "The command takes" +
                   std::string(kNamesHelp),
      .example = "  # Make a project inherit the product-level defaults of a framework again\n"
                 "  quillbeam product version applicability reset --product my-product --version "
                 "v1.0.0 \\\n"
                 "    --framework my-framework --project my-project\n"
                 "\n"
                 "  # Make the product-level defaults of a framework applicable again\n"
                 "  quillbeam product version applicability reset --product my-product --version "
                 "v1.0.0 \\\n"
                 "    --framework my-framework",
      .args = cli::NoArgs(),
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // The change is made first; only printing it looks at the format.
        auto r = TRY(platform::ProductVersionApplicabilityReset(opts, v->product, v->version,
                                                                v->framework, v->project)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductVersionApplicabilityResult>(opts, r, PrintApplicability);
      },
  });
  v->AddFlags(*cmd, true);
  cmd->Flags().StringVar(
      &v->project, "project", "", "",
      "project name (optional, without it the command resets the product-level defaults)");
  return cmd;
}

std::unique_ptr<cli::Command> NewRemoveCmd() {
  auto v = std::make_shared<Target>();
  auto cmd = cli::Command::New({
      .use = "remove",
      .short_help = "Detach a framework from a product version",
      .long_help = "Detach a framework from a product version. The projects lose their "
                   "applicability\nfor the framework. The platform detaches the framework in the "
                   "background, so the change\ntakes effect shortly after the command returns. "
                   "Check it with \"applicability describe\".\n"
                   "\n"
                   "When the product version does not have the framework, the command changes "
                   "nothing.\n"
                   "\n"
                   "The command takes" +
                   std::string(kNamesHelp),
      .example = "  # Detach a framework from a product version\n"
                 "  quillbeam product version applicability remove --product my-product "
                 "--version v1.0.0 \\\n"
                 "    --framework my-framework",
      .args = cli::NoArgs(),
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        TRY(CheckFormat(opts));
        auto r = TRY(
            platform::ProductVersionApplicabilityRemove(opts, v->product, v->version, v->framework)
                .Run(base::Context::Background()));
        return EncodeApplicabilityOutput(opts, r);
      },
  });
  v->AddFlags(*cmd, true);
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewProductVersionApplicabilityCmd() {
  auto cmd = cli::Command::New({
      .use = "applicability",
      .short_help = "Manage the frameworks of a product version and their applicability",
      .long_help =
          "Manage the frameworks of a product version, and which of their requirements apply to "
          "its projects.\n"
          "\n"
          "For each framework, an attached project is in one of four states:\n"
          "\n"
          "  inherited       the project follows the product-level defaults (the state after "
          "attach)\n"
          "  applicable      all the requirements apply, also when the defaults exclude some of "
          "them\n"
          "  partial         the listed requirements do not apply\n"
          "  not-applicable  the full framework does not apply\n"
          "\n"
          "The product-level defaults of a framework are applicable or partial.\n"
          "\n"
          "\"set --state applicable\", without --project, attaches a framework that the product "
          "version\ndoes not have. \"remove\" detaches one. The platform attaches and detaches "
          "frameworks in the\nbackground, so these changes take effect shortly after the command "
          "returns.\n"
          "\n"
          "The commands take" +
          std::string(kNamesHelp) + kRequirementNamesHelp,
  });
  cmd->AddCommand(NewApplicabilityDescribeCmd());
  cmd->AddCommand(NewSetCmd());
  cmd->AddCommand(NewResetCmd());
  cmd->AddCommand(NewRemoveCmd());
  return cmd;
}

}  // namespace qb::platformcmd
