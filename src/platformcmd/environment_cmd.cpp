// `environment` (and `environment logical`): deployment environments and
// logical environments, by name.
#include <fmt/format.h>

#include "platform/environments.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

namespace p = platform;

// Printer shared by create, describe and update of plain environments, since all three return the
// same describe result. The environment in it is optional and is tested before use.
base::Status PrintEnvironment(const p::EnvironmentDescribeResult& r) {
  if (!r.environment) {
    // A missing environment is reported as a message with an Ok status, not as a failure.
    frame::Stdout() << "Environment not found\n";
    return base::Ok();
  }
  const auto& e = *r.environment;
  auto t = NewTable();
  t->SetTitle("Environment Details");
  t->AppendRow({"ID", Cell(e.id)});
  t->AppendRow({"Name", Cell(e.name)});
  t->AppendRow({"Type", Cell(e.type)});
  t->AppendRow({"Description", Cell(e.description)});
  t->AppendRow({"Created At", e.created_at});
  t->AppendRow({"Updated At", e.updated_at});
  t->Render();
  return base::Ok();
}

// Counterpart of PrintEnvironment for the logical family, likewise shared by create, describe and
// update. It has no Type row, as logical environments are created without a type.
base::Status PrintLogical(const p::LogicalEnvironmentDescribeResult& r) {
  if (!r.logical_environment) {
    frame::Stdout() << "Logical environment not found\n";
    return base::Ok();
  }
  const auto& e = *r.logical_environment;
  auto t = NewTable();
  t->SetTitle("Logical Environment Details");
  t->AppendRow({"ID", Cell(e.id)});
  t->AppendRow({"Name", Cell(e.name)});
  t->AppendRow({"Description", Cell(e.description)});
  t->AppendRow({"Created At", e.created_at});
  t->AppendRow({"Updated At", e.updated_at});
  t->Render();
  return base::Ok();
}

// List printer for plain environments. An empty result returns early, so no header and no page
// footer are printed.
base::Status PrintEnvironmentList(const p::EnvironmentListResult& r) {
  if (r.environments.empty()) {
    frame::Stdout() << "No environments found\n";
    return base::Ok();
  }
  auto t = NewTable();
  // The titles and the cells in the loop below are matched by position only, so a new column has
  // to go into both at the same place.
  t->AppendHeader({"Name", "Type", "Description", "Created At"});
  for (const auto& e : r.environments)
    t->AppendRow({Cell(e.name), Cell(e.type), Truncate(Cell(e.description), 40), e.created_at});
  t->Render();
  PrintPageFooter(r.pagination, "environments");
  return base::Ok();
}

// The logical list has one column fewer than the plain one, and its descriptions may run to 50
// instead of 40 before Truncate cuts them.
base::Status PrintLogicalList(const p::LogicalEnvironmentListResult& r) {
  if (r.logical_environments.empty()) {
    frame::Stdout() << "No logical environments found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Name", "Description", "Created At"});
  for (const auto& e : r.logical_environments)
    t->AppendRow({Cell(e.name), Truncate(Cell(e.description), 50), e.created_at});
  t->Render();
  PrintPageFooter(r.pagination, "logical environments");
  return base::Ok();
}

// The texts that differ between the two families.
struct Family {
  // Chooses the platform calls and printers in the builders below, and also which flags `create`
  // and `update` offer.
  bool logical;
  // Goes into help texts and the delete prompt, always in mid-sentence or before " name", hence
  // the lower case.
  const char* word;  // "environment", "logical environment"
};
constexpr Family kEnv{false, "environment"};
constexpr Family kLogical{true, "logical environment"};

// One set of flag targets for all five subcommands, each of which binds only what it needs: query
// and page belong to `list`, yes to `delete`, and type to the plain family's `create` and
// `update`. Every builder makes its own instance, so no values pass between subcommands.
struct Values {
  std::string name, type, description, query;
  PageFlags page;
  bool yes = false;
};

// Builds `create` for either family. The family is settled while building, and the callback then
// follows the same choice through its captured flag.
std::unique_ptr<cli::Command> NewCreate(const Family& f) {
  auto v = std::make_shared<Values>();
  std::string example =
      f.logical ? "  # Create a logical environment\n"
                  "  quillbeam environment logical create --name QA --description \"Quality "
                  "assurance environments\""
                : "  # Create a Kubernetes environment\n"
                  "  quillbeam environment create --name prod-k8s --type kubernetes\n"
                  "\n"
                  "  # Create an environment with description\n"
                  "  quillbeam environment create --name staging-ecs --type ecs --description "
                  "\"Staging ECS cluster\"";
  // Copied into a local so that the callback captures a plain bool and keeps no reference to f.
  // The other builders do the same.
  bool logical = f.logical;
  auto cmd = cli::Command::New({
      .use = "create",
      .short_help = logical ? "Create a logical environment" : "Create a new environment",
      .example = example,
      .run = [v, logical](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(p::NewActionOpts());
        auto ctx = base::Context::Background();
        // The two families have separate calls with different result types, so each branch makes
        // its request, encodes the result and returns by itself.
        if (logical) {
          auto r =
              TRY(p::LogicalEnvironmentCreate(opts, v->name, IfGiven(v->description)).Run(ctx));
          return EncodeOutput<p::LogicalEnvironmentDescribeResult>(opts, r, PrintLogical);
        }
        // The type is passed as it stands because its flag is required in this family, while the
        // optional description goes through IfGiven.
        auto r =
            TRY(p::EnvironmentCreate(opts, v->name, v->type, IfGiven(v->description)).Run(ctx));
        return EncodeOutput<p::EnvironmentDescribeResult>(opts, r, PrintEnvironment);
      },
  });
  // The flags must agree with the branch taken in run: the logical call takes no type, so
  // `environment logical create` offers no `--type`.
  if (logical) {
    cmd->Flags().StringVar(&v->name, "name", "", "", "logical environment name").Required();
    cmd->Flags().StringVar(&v->description, "description", "", "",
                           "logical environment description");
  } else {
    cmd->Flags()
        .StringVar(&v->name, "name", "", "",
                   "environment name (DNS-1123 format: lowercase, numbers, hyphens)")
        .Required();
    cmd->Flags()
        .StringVar(&v->type, "type", "", "",
                   "environment type (kubernetes, ecs, server, lambda, custom)")
        .Required();
    cmd->Flags().StringVar(&v->description, "description", "", "", "environment description");
  }
  return cmd;
}

// Builds `list` for either family. Both share the query and paging flags, so only the texts, the
// call and the printer differ.
std::unique_ptr<cli::Command> NewList(const Family& f) {
  auto v = std::make_shared<Values>();
  bool logical = f.logical;
  std::string example = logical ? "  # List all logical environments\n"
                                  "  quillbeam environment logical list\n"
                                  "\n"
                                  "  # Search by query\n"
                                  "  quillbeam environment logical list --query prod"
                                : "  # List all environments\n"
                                  "  quillbeam environment list\n"
                                  "\n"
                                  "  # Filter by query\n"
                                  "  quillbeam environment list --query prod\n";
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = logical ? "List logical environments" : "List environments",
      .example = example,
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->page.Check(); },
      .run = [v, logical](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(p::NewActionOpts());
        auto ctx = base::Context::Background();
        // The query belongs to the request itself, whereas page and limit are given to Run. Paging
        // has already been checked by pre_run at this point.
        if (logical) {
          auto r = TRY(p::LogicalEnvironmentList(opts, IfGiven(v->query))
                           .Run(ctx, v->page.page, v->page.limit));
          return EncodeOutput<p::LogicalEnvironmentListResult>(opts, r, PrintLogicalList);
        }
        auto r =
            TRY(p::EnvironmentList(opts, IfGiven(v->query)).Run(ctx, v->page.page, v->page.limit));
        return EncodeOutput<p::EnvironmentListResult>(opts, r, PrintEnvironmentList);
      },
  });
  // Registered without a family test, so the help text has to suit both.
  cmd->Flags().StringVar(&v->query, "query", "", "", "search across name and description");
  v->page.AddFlags(*cmd);
  return cmd;
}

// Builds `describe`, which looks up one environment by its name and not by its ID.
std::unique_ptr<cli::Command> NewDescribe(const Family& f) {
  auto v = std::make_shared<Values>();
  bool logical = f.logical;
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = logical ? "Describe a logical environment" : "Describe an environment",
      .example = logical ? "  # Describe a logical environment by name\n"
                           "  quillbeam environment logical describe --name Production"
                         : "  # Describe an environment by name\n"
                           "  quillbeam environment describe --name prod-k8s",
      .run = [v, logical](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(p::NewActionOpts());
        auto ctx = base::Context::Background();
        // The results reuse the printers of `create` and `update`, so a change to a details table
        // shows in all three commands.
        if (logical) {
          auto r = TRY(p::LogicalEnvironmentDescribe(opts, v->name).Run(ctx));
          return EncodeOutput<p::LogicalEnvironmentDescribeResult>(opts, r, PrintLogical);
        }
        auto r = TRY(p::EnvironmentDescribe(opts, v->name).Run(ctx));
        return EncodeOutput<p::EnvironmentDescribeResult>(opts, r, PrintEnvironment);
      },
  });
  // The word is turned into a std::string first because two character pointers cannot be added.
  // For the logical family the help reads "logical environment name".
  cmd->Flags().StringVar(&v->name, "name", "", "", std::string(f.word) + " name").Required();
  return cmd;
}

// Builds `update`. The name only selects the environment to change; no flag here offers a new
// name.
std::unique_ptr<cli::Command> NewUpdate(const Family& f) {
  auto v = std::make_shared<Values>();
  bool logical = f.logical;
  auto cmd = cli::Command::New({
      .use = "update",
      .short_help = logical ? "Update a logical environment" : "Update an environment",
      .example = logical ? "  # Update logical environment description\n"
                           "  quillbeam environment logical update --name Production "
                           "--description \"Production deployment environments\""
                         : "  # Update environment description\n"
                           "  quillbeam environment update --name prod-k8s --description "
                           "\"Production Kubernetes cluster\"\n"
                           "\n"
                           "  # Change environment type\n"
                           "  quillbeam environment update --name prod-k8s --type ecs",
      .run = [v, logical](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(p::NewActionOpts());
        auto ctx = base::Context::Background();
        if (logical) {
          auto r =
              TRY(p::LogicalEnvironmentUpdate(opts, v->name, IfGiven(v->description)).Run(ctx));
          return EncodeOutput<p::LogicalEnvironmentDescribeResult>(opts, r, PrintLogical);
        }
        // Description comes before type here, the reverse of EnvironmentCreate. Both arguments are
        // made by IfGiven from strings, so the compiler would not notice if they were swapped.
        auto r = TRY(p::EnvironmentUpdate(opts, v->name, IfGiven(v->description), IfGiven(v->type))
                         .Run(ctx));
        return EncodeOutput<p::EnvironmentDescribeResult>(opts, r, PrintEnvironment);
      },
  });
  // Only the name is required. Description and type are optional, so one can be given without the
  // other, as the examples show.
  cmd->Flags().StringVar(&v->name, "name", "", "", std::string(f.word) + " name").Required();
  cmd->Flags().StringVar(&v->description, "description", "", "", "new description");
  // The logical call takes no type, so the flag exists for plain environments only and v->type
  // stays empty otherwise.
  if (!logical)
    cmd->Flags().StringVar(&v->type, "type", "", "",
                           "new environment type (kubernetes, ecs, server, lambda, custom)");
  return cmd;
}

// Builds `delete`, the one subcommand that asks the user before it sends its request.
std::unique_ptr<cli::Command> NewDelete(const Family& f) {
  auto v = std::make_shared<Values>();
  bool logical = f.logical;
  // An owned copy for the callback, which needs the word for its prompt after this function has
  // returned.
  std::string word = f.word;
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = logical ? "Delete a logical environment" : "Delete an environment",
      .example = logical ? "  # Delete a logical environment (with confirmation prompt)\n"
                           "  quillbeam environment logical delete --name QA\n"
                           "\n"
                           "  # Delete without confirmation\n"
                           "  quillbeam environment logical delete --name QA --yes"
                         : "  # Delete an environment (with confirmation prompt)\n"
                           "  quillbeam environment delete --name prod-k8s\n"
                           "\n"
                           "  # Delete without confirmation\n"
                           "  quillbeam environment delete --name prod-k8s --yes",
      .run = [v, logical, word](cli::Command&, const cli::Args&) -> base::Status {
        // The options are obtained before the prompt, so a failure here is reported without first
        // asking the user to confirm.
        auto opts = TRY(p::NewActionOpts());
        // The && stops at the first operand when `--yes` is given, so the prompt is then never
        // shown. Otherwise `--name QA` in the logical family asks "Are you sure you want to delete
        // logical environment 'QA'?".
        if (!v->yes && !ConfirmationPrompt(fmt::format("Are you sure you want to delete {} '{}'?",
                                                       word, v->name))) {
          // Declining is a normal outcome: the command prints this line, sends nothing and returns
          // Ok.
          frame::Stdout() << (logical ? "Logical environment deletion cancelled\n"
                                      : "Environment deletion cancelled\n");
          return base::Ok();
        }
        auto ctx = base::Context::Background();
        // Delete results carry a success flag and no environment, so the describe printers do not
        // fit and each branch supplies a small printer of its own.
        if (logical) {
          auto r = TRY(p::LogicalEnvironmentDelete(opts, v->name).Run(ctx));
          return EncodeOutput<p::LogicalEnvironmentDeleteResult>(
              opts, r, [](const p::LogicalEnvironmentDeleteResult& d) -> base::Status {
                if (d.success) frame::Stdout() << "Logical environment deleted successfully\n";
                return base::Ok();
              });
        }
        auto r = TRY(p::EnvironmentDelete(opts, v->name).Run(ctx));
        return EncodeOutput<p::EnvironmentDeleteResult>(
            opts, r, [](const p::EnvironmentDeleteResult& d) -> base::Status {
              if (d.success) frame::Stdout() << "Environment deleted successfully\n";
              return base::Ok();
            });
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", word + " name").Required();
  // Defaults to false, so deletion asks unless the user opts out with `--yes` or `-y`.
  cmd->Flags().BoolVar(&v->yes, "yes", "y", false, "skip confirmation prompt");
  return cmd;
}

// Puts the same five subcommands under whichever group it is given. The references are used only
// during the call, as the builders copy what their callbacks need.
void AddFamily(cli::Command& group, const Family& f) {
  group.AddCommand(NewCreate(f));
  group.AddCommand(NewList(f));
  group.AddCommand(NewDescribe(f));
  group.AddCommand(NewUpdate(f));
  group.AddCommand(NewDelete(f));
}

}  // namespace

// Nests the families: plain subcommands sit directly on the group, as in `environment create`, and
// logical ones a level deeper, as in `environment logical create`.
std::unique_ptr<cli::Command> NewEnvironmentCmd() {
  auto cmd = cli::Command::New(
      {.use = "environment", .aliases = {"env"}, .short_help = "(Preview) Manage environments"});
  AddFamily(*cmd, kEnv);
  auto logical =
      cli::Command::New({.use = "logical", .short_help = "Logical environment operations"});
  AddFamily(*logical, kLogical);
  // The move hands the subgroup over and leaves the local pointer null, so it has to be filled by
  // AddFamily before this line.
  cmd->AddCommand(std::move(logical));
  // Comes last, when the group already holds both families.
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
