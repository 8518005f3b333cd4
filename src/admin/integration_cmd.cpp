#include <fmt/format.h>

#include "admin/cmd_util.h"
#include "admin/commands.h"
#include "admin/integration.h"
#include "base/gotext.h"
#include "frame/output.h"

namespace qb::admin {

namespace {

using cmd::Log;
using cmd::Opts;
using cmd::Output;

// Settings of registrations and attachments that the offered schemas mark
// writeOnly; best effort, the names that look secret are hidden anyway.
std::set<std::string> WriteOnlyOfAvailable(const frame::ActionsOpts& o) {
  std::set<std::string> out;
  auto list = AvailableIntegrationList(o);
  if (!list) return out;
  for (const auto& i : *list) {
    auto a = WriteOnlyProperties(i.registration.raw);
    auto b = WriteOnlyProperties(i.attachment.raw);
    out.insert(a.begin(), a.end());
    out.insert(b.begin(), b.end());
  }
  return out;
}

std::unique_ptr<cli::Command> NewRegisteredCmd() {
  auto g = cli::Command::New({.use = "registered",
                              .short_help = "Integrations registered and configured in your "
                                            "Organization"});
  g->AddCommand(cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List registered integrations",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto list = TRY(RegisteredIntegrationList(*o));
        auto write_only = WriteOnlyOfAvailable(*o);
        if (Output() == "json") {
          base::Json out = base::Json::array();
          for (const auto& r : list) {
            base::Json j = ToJson(r);
            j["config"] = RedactConfig(r.config, write_only);
            out.push_back(std::move(j));
          }
          return frame::EncodeJSONToWriter(out, frame::Stdout());
        }
        return frame::EncodeOutput<std::vector<RegisteredIntegrationItem>>(
            Output(), list, [&](const std::vector<RegisteredIntegrationItem>& v) {
              return RegisteredIntegrationListTableOutput(v, write_only);
            });
      },
  }));
  struct AddFlags {
    std::string name, description;
    cli::StringList opts;
  };
  auto af = std::make_shared<AddFlags>();
  auto add = cli::Command::New({
      .use = "add INTEGRATION_ID --name [registration-name] --opt key=value",
      .short_help = "Register a new instance of an integration",
      .example = "  quillbeam integration registered add dependency-track --name send-to-prod "
                 "--opt instanceURI=https://deptrack.company.com --opt apiKey=1234567890 "
                 "--opt allowAutoCreate=true",
      .args = cli::ExactArgs(1),
      .run = [af](cli::Command&, const cli::Args& args) -> base::Status {
        auto* o = TRY(Opts());
        auto item = TRY(AvailableIntegrationDescribe(*o, args[0]));
        if (!item) return base::Failf("integration {} not found", base::Quote(args[0]));
        auto options = ParseAndValidateOpts(af->opts, item->registration);
        if (!options) {
          TRY(RenderSchemaTable("Available options", item->registration.properties));
          return base::Fail(options.error());
        }
        auto r = TRY(RegisteredIntegrationAdd(*o, args[0], af->name, af->description, *options));
        auto write_only = WriteOnlyProperties(item->registration.raw);
        return frame::EncodeOutput<RegisteredIntegrationItem>(
            Output(), r, [&](const RegisteredIntegrationItem& v) {
              return RegisteredIntegrationListTableOutput({v}, write_only);
            });
      },
  });
  add->Flags()
      .StringVar(&af->name, "name", "", "",
                 "unique registration name, i.e my-registration, sboms-to-prod, etc.")
      .Required();
  add->Flags().StringVar(&af->description, "description", "", "",
                         "integration registration description");
  add->Flags().StringArrayVar(&af->opts, "opt", "", {}, "integration arguments");
  g->AddCommand(std::move(add));
  auto delete_name = std::make_shared<std::string>();
  auto del = cli::Command::New({
      .use = "delete",
      .short_help = "De-register an integration",
      .run = [delete_name](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        TRY(RegisteredIntegrationDelete(*o, *delete_name));
        Log().Info("Integration deregistered!");
        return base::Ok();
      },
  });
  del->Flags().StringVar(delete_name.get(), "name", "", "", "integration name").Required();
  g->AddCommand(std::move(del));
  return g;
}

std::unique_ptr<cli::Command> NewAvailableCmd() {
  struct FlagValues {
    std::string name;
    bool full = false;
  };
  auto flags = std::make_shared<FlagValues>();
  auto g = cli::Command::New(
      {.use = "available",
       .short_help = "Integrations available in the controlplane ready to be registered"});
  g->AddCommand(cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List available integrations",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto list = TRY(AvailableIntegrationList(*o));
        return frame::EncodeOutput<std::vector<AvailableIntegrationItem>>(
            Output(), list, AvailableIntegrationListTableOutput);
      },
  }));
  auto describe = cli::Command::New({
      .use = "describe",
      .short_help = "Describe integration",
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto item = TRY(AvailableIntegrationDescribe(*o, flags->name));
        if (!item) return base::Failf("integration {} not found", base::Quote(flags->name));
        return frame::EncodeOutput<std::vector<AvailableIntegrationItem>>(
            Output(), {*item}, [&](const std::vector<AvailableIntegrationItem>& v) {
              return AvailableIntegrationDescribeTableOutput(v, flags->full);
            });
      },
  });
  describe->Flags().StringVar(&flags->name, "name", "", "", "integration name").Required();
  describe->Flags().BoolVar(&flags->full, "full", "", false,
                            "show the full output including JSON schemas");
  g->AddCommand(std::move(describe));
  return g;
}

}  // namespace

std::unique_ptr<cli::Command> NewAttachedIntegrationCmd() {
  auto g =
      cli::Command::New({.use = "attached", .short_help = "Integrations attached to workflows"});
  // Each tree gets its own flag storage: the group sits under two parents.
  struct AddFlags {
    std::string integration, workflow, project;
    cli::StringList opts;
  };
  auto af = std::make_shared<AddFlags>();
  auto add = cli::Command::New({
      .use = "add",
      .aliases = {"attach"},
      .short_help = "Attach an existing registered integration to a workflow",
      .example = "  quillbeam integration attached add --workflow deadbeef --project my-project "
                 "--integration beefdoingwell --opt projectName=MyProject --opt "
                 "projectVersion=1.0.0\n\n"
                 "  # Only send SBOMs to dependency track when the annotations in the "
                 "attestation or material match the filter in an AND operation. \n"
                 "  Note: material annotations take precedence over attestation ones.\n"
                 "  quillbeam integration attached add --workflow deadbeef --project my-project "
                 "--integration dependency-track --opt projectName=MyProject --opt "
                 "filter=\"environment=prod,team=security\"",
      .run = [af](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto reg = TRY(RegisteredIntegrationDescribe(*o, af->integration));
        auto item = TRY(AvailableIntegrationDescribe(*o, reg.kind));
        if (!item)
          return base::Failf("integration kind {} of registration {} is not available",
                             base::Quote(reg.kind), base::Quote(af->integration));
        auto options = ParseAndValidateOpts(af->opts, item->attachment);
        if (!options) {
          TRY(RenderSchemaTable("Available options", item->attachment.properties));
          return base::Fail(options.error());
        }
        auto a =
            TRY(AttachedIntegrationAdd(*o, af->integration, af->workflow, af->project, *options));
        auto write_only = WriteOnlyProperties(item->registration.raw);
        auto more = WriteOnlyProperties(item->attachment.raw);
        write_only.insert(more.begin(), more.end());
        return frame::EncodeOutput<std::vector<AttachedIntegrationItem>>(
            Output(), {a}, [&](const std::vector<AttachedIntegrationItem>& v) {
              return AttachedIntegrationListTableOutput(v, write_only);
            });
      },
  });
  add->Flags()
      .StringVar(&af->integration, "integration", "", "",
                 "Name of the integration already registered in this organization")
      .Required();
  add->Flags()
      .StringVar(&af->workflow, "workflow", "", "",
                 "name of the workflow to attach this integration")
      .Required();
  add->Flags()
      .StringVar(&af->project, "project", "", "", "name of the project the workflow belongs to")
      .Required();
  add->Flags().StringArrayVar(&af->opts, "opt", "", {}, "integration attachment arguments");
  g->AddCommand(std::move(add));

  auto del_id = std::make_shared<std::string>();
  auto del = cli::Command::New({
      .use = "delete",
      .aliases = {"detach"},
      .short_help = "Detach an integration that's attached to a workflow",
      .run = [del_id](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        TRY(AttachedIntegrationDelete(*o, *del_id));
        Log().Info("integration detached!");
        return base::Ok();
      },
  });
  del->Flags().StringVar(del_id.get(), "id", "", "", "ID of the existing attachment").Required();
  g->AddCommand(std::move(del));

  struct ListFlags {
    std::string workflow, project;
  };
  auto lf = std::make_shared<ListFlags>();
  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List integrations attached to workflows",
      .run = [lf](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto l = TRY(AttachedIntegrationList(*o, lf->project, lf->workflow));
        auto write_only = WriteOnlyOfAvailable(*o);
        if (Output() == "json") {
          base::Json out = base::Json::array();
          for (const auto& a : l) {
            base::Json j = ToJson(a);
            j["config"] = RedactConfig(a.config, write_only);
            j["integration"]["config"] = RedactConfig(a.integration.config, write_only);
            out.push_back(std::move(j));
          }
          return frame::EncodeJSONToWriter(out, frame::Stdout());
        }
        return frame::EncodeOutput<std::vector<AttachedIntegrationItem>>(
            Output(), l, [&](const std::vector<AttachedIntegrationItem>& v) {
              return AttachedIntegrationListTableOutput(v, write_only);
            });
      },
  });
  list->Flags().StringVar(&lf->workflow, "workflow", "", "", "workflow name");
  list->Flags().StringVar(&lf->project, "project", "", "", "project name").Required();
  g->AddCommand(std::move(list));
  return g;
}

std::unique_ptr<cli::Command> NewIntegrationCmd() {
  auto g = cli::Command::New({.use = "integration", .short_help = "Third party integrations"});
  g->AddCommand(NewRegisteredCmd());
  g->AddCommand(NewAvailableCmd());
  g->AddCommand(NewAttachedIntegrationCmd());
  return g;
}

}  // namespace qb::admin
