#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "admin/apply.h"
#include "admin/cmd_util.h"
#include "admin/commands.h"
#include "admin/contract.h"
#include "admin/workflow.h"
#include "admin/workflow_run.h"
#include "base/gotext.h"
#include "base/rpc_status.h"
#include "frame/output.h"

namespace qb::admin {

namespace {

using cmd::Given;
using cmd::Log;
using cmd::Opts;
using cmd::Output;

base::Status PrintWorkflow(const WorkflowItem& w) {
  return frame::EncodeOutput<WorkflowItem>(Output(), w, [](const WorkflowItem& v) {
    return WorkflowListTableOutput({{v}, std::nullopt}, false);
  });
}

// A leaf acting on the workflow named by --name in --project.
std::unique_ptr<cli::Command> WorkflowLeaf(
    cli::CommandSpec spec,
    std::function<base::Status(const frame::ActionsOpts&, const std::string& name,
                               const std::string& project)>
        run) {
  struct FlagValues {
    std::string name, project;
  };
  return cmd::FlagLeaf<FlagValues>(
      std::move(spec),
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.name, "name", "", "", "workflow name").Required();
        f.StringVar(&v.project, "project", "", "", "project name").Required();
      },
      [run = std::move(run)](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        return run(*o, flags.name, flags.project);
      });
}

std::unique_ptr<cli::Command> NewWorkflowListCmd() {
  struct FlagValues {
    frame::OffsetPaginationOpts page;
    bool full = false;
  };
  return cmd::PagedLeaf<FlagValues>(
      {
          .use = "list",
          .aliases = {"ls"},
          .short_help = "List existing Workflows",
          .example = "  # Let the default pagination apply\n"
                     "  quillbeam workflow list\n\n"
                     "  # Specify the page and page size\n"
                     "  quillbeam workflow list --page 2 --limit 10\n\n"
                     "  # Output in json format to paginate using scripts\n"
                     "  quillbeam workflow list --page 2 --limit 10 --output json\n\n"
                     "  # Show the full report\n"
                     "  quillbeam workflow list --full",
      },
      [](cli::FlagSet& f, FlagValues& v) {
        f.BoolVar(&v.full, "full", "", false, "show the full report");
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        auto res = TRY(WorkflowList(*o, flags.page.page, flags.page.limit));
        TRY(frame::EncodeOutput<WorkflowListResult>(
            Output(), res,
            [&](const WorkflowListResult& v) { return WorkflowListTableOutput(v, flags.full); }));
        cmd::LogPage(flags.page, res.workflows.size(), res.pagination);
        return base::Ok();
      });
}

std::unique_ptr<cli::Command> NewWorkflowDescribeCmd() {
  return WorkflowLeaf({.use = "describe", .short_help = "Describe an existing workflow"},
                      [](const frame::ActionsOpts& o, const std::string& name,
                         const std::string& project) -> base::Status {
                        return PrintWorkflow(TRY(WorkflowDescribe(o, name, project)));
                      });
}

std::unique_ptr<cli::Command> NewWorkflowCreateCmd() {
  struct FlagValues {
    std::string name, description, project, team, contract;
    bool skip_if_exists = false;
  };
  return cmd::FlagLeaf<FlagValues>(
      {
          .use = "create",
          .short_help = "Create a new workflow",
          .example = "  quillbeam workflow create --name [workflowName] --project [projectName]\n\n"
                     "  # Indicate an optional team name\n"
                     "  quillbeam workflow create --name release --project skynet --team "
                     "core-cyberdyne\n\n"
                     "  # Associate an existing contract referenced by its ID\n"
                     "  quillbeam workflow create --name release --project skynet --contract "
                     "deadbeed\n\n"
                     "  # Or create a new contract by pointing to a local file or URL\n"
                     "  quillbeam workflow create --name release --project skynet --contract "
                     "./skynet.contract.yaml\n"
                     "  quillbeam workflow create --name release --project skynet --contract "
                     "https://skynet.org/contracts/release.contract.yaml",
      },
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.name, "name", "", "", "workflow name").Required();
        f.StringVar(&v.description, "description", "", "", "workflow description");
        f.StringVar(&v.project, "project", "", "", "project name").Required();
        f.StringVar(&v.team, "team", "", "", "team name");
        f.StringVar(&v.contract, "contract", "", "",
                    "the name of an existing contract or the path/URL to a contract file. If not "
                    "provided an empty one will be created.");
        f.BoolVar(&v.skip_if_exists, "skip-if-exists", "f", false,
                  "do not fail if the workflow with the provided name already exists");
        f.SetSortedInHelp(false);
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        WorkflowCreateOpts opts{flags.name, flags.description, flags.project, flags.team, "", ""};
        if (!flags.contract.empty()) {
          if (auto bytes = LoadFileOrURL(flags.contract)) {
            opts.contract_bytes = std::move(*bytes);
          } else {
            Log().Debug("the contract could not be read, using it as a contract name",
                        {{"contract", flags.contract}, {"error", bytes.error()}});
            opts.contract_name = flags.contract;
          }
        }
        auto w = WorkflowCreate(*o, opts);
        if (!w) {
          const base::RpcStatus* st = base::RpcStatusOf(w.error());
          if (st && st->code == 6 /* AlreadyExists */ && flags.skip_if_exists) {
            Log().Info("Workflow already exists");
            return base::Ok();
          }
          return base::Fail(w.error());
        }
        if (auto st = PrintWorkflow(*w); !st)
          return base::Fail(base::Wrap("failed to print workflow", st.error()));
        Log().Info(
            "To Attest this workflow you'll need to provide an API token. See \"quillbeam "
            "organization api-token\" command for more information.\n");
        return base::Ok();
      });
}

std::unique_ptr<cli::Command> NewWorkflowUpdateCmd() {
  struct FlagValues {
    std::string name, project, description, team, contract;
  };
  return cmd::FlagLeaf<FlagValues>(
      {.use = "update", .short_help = "Update an existing workflow"},
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.name, "name", "", "", "workflow name").Required();
        f.StringVar(&v.project, "project", "", "", "project name").Required();
        f.StringVar(&v.description, "description", "", "", "workflow description");
        f.StringVar(&v.team, "team", "", "", "team name");
        f.StringVar(&v.contract, "contract", "", "", "the name of an existing contract");
      },
      [](cli::Command& self, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        WorkflowUpdateOpts opts;
        if (Given(self, "description")) opts.description = flags.description;
        if (Given(self, "team")) opts.team = flags.team;
        if (Given(self, "contract")) opts.contract_name = flags.contract;
        auto w = TRY(WorkflowUpdate(*o, flags.name, flags.project, opts));
        Log().Info("Workflow updated!");
        return frame::EncodeOutput<WorkflowListResult>(
            Output(), {{w}, std::nullopt},
            [](const WorkflowListResult& v) { return WorkflowListTableOutput(v, false); });
      });
}

std::unique_ptr<cli::Command> NewWorkflowDeleteCmd() {
  return WorkflowLeaf({.use = "delete", .short_help = "Delete an existing workflow"},
                      [](const frame::ActionsOpts& o, const std::string& name,
                         const std::string& project) -> base::Status {
                        TRY(WorkflowDelete(o, name, project));
                        Log().Info("Workflow deleted!");
                        return base::Ok();
                      });
}

base::Status PrintContract(const WorkflowContractItem& c) {
  return frame::EncodeOutput<WorkflowContractItem>(
      Output(), c, [](const WorkflowContractItem& v) { return ContractListTableOutput({v}); });
}

struct ContractFlags {
  std::string name, contract, description, project;
  bool org_level = false;
};

void AddContractFlags(cli::Command& c, ContractFlags& f, bool update) {
  c.Flags().StringVar(&f.name, "name", "", "", "contract name");
  c.Flags().StringVar(&f.contract, "contract", "f", "", "path or URL to the contract schema");
  c.Flags().StringVar(&f.description, "description", "", "", "description of the contract");
  c.Flags().StringVar(&f.project, "project", "", "",
                      update ? "move the contract to this project, the contract must be at the "
                               "organization level"
                             : "project name used to scope the contract, if not set the contract "
                               "will be created in the organization");
}

std::optional<std::string> DescriptionIfGiven(const cli::Command& c, const std::string& d) {
  return Given(c, "description") ? std::optional<std::string>(d) : std::nullopt;
}

std::unique_ptr<cli::Command> NewContractCreateOrApplyCmd(bool apply) {
  auto f = std::make_shared<ContractFlags>();
  auto c = cli::Command::New({
      .use = apply ? "apply" : "create",
      .short_help = apply ? "Apply a contract (create or update)" : "Create a new contract",
      .deprecated = apply ? "use 'quillbeam apply -f <file>' instead" : "",
      .hidden = apply,
      .run = [f, apply](cli::Command& self, const cli::Args&) -> base::Status {
        std::string name = TRY(ValidateAndExtractName(f->name, f->contract));
        auto* o = TRY(Opts());
        auto description = DescriptionIfGiven(self, f->description);
        if (!apply) {
          auto created =
              TRY(WorkflowContractCreate(*o, name, description, f->contract, f->project));
          Log().Info("Contract created!");
          return PrintContract(created);
        }
        auto r = TRY(WorkflowContractApply(*o, name, f->contract, description, f->project));
        Log().Info(fmt::format("Contract/{} {}", name, r.changed ? "applied" : "unchanged"));
        return PrintContract(r.contract);
      },
  });
  AddContractFlags(*c, *f, false);
  return c;
}

std::unique_ptr<cli::Command> NewContractUpdateCmd() {
  auto f = std::make_shared<ContractFlags>();
  auto c = cli::Command::New({
      .use = "update",
      .short_help = "Update an existing contract",
      .long_help =
          "Update an existing contract.\n\nUse --project to move an organization-level contract "
          "to a project, or --org-level to move a\nproject-level contract to the organization. "
          "Only organization administrators and\norganization-level API tokens can move a "
          "contract.",
      .example = "  # Update the contract content\n"
                 "  quillbeam workflow contract update --name my-contract --contract "
                 "contract.yaml\n\n"
                 "  # Move an organization-level contract to a project\n"
                 "  quillbeam workflow contract update --name my-contract --project "
                 "my-project\n\n"
                 "  # Move a project-level contract to the organization\n"
                 "  quillbeam workflow contract update --name my-contract --org-level",
      .persistent_pre_run = cmd::CheckFirst([](cli::Command& self) -> base::Status {
        if (Given(self, "project") && Given(self, "org-level"))
          return base::Fail(
              "if any flags in the group [project org-level] are set none of the others can be; "
              "[org-level project] were all set");
        return base::Ok();
      }),
      .run = [f](cli::Command& self, const cli::Args&) -> base::Status {
        std::string name = TRY(ValidateAndExtractName(f->name, f->contract));
        auto* o = TRY(Opts());
        auto r = TRY(WorkflowContractUpdate(*o, name, DescriptionIfGiven(self, f->description),
                                            f->contract, {f->project, f->org_level}));
        Log().Info("Contract updated!");
        return frame::EncodeOutput<WorkflowContractWithVersionItem>(Output(), r,
                                                                    ContractDescribeTableOutput);
      },
  });
  AddContractFlags(*c, *f, true);
  c->Flags().BoolVar(&f->org_level, "org-level", "", false,
                     "move the contract to the organization level");
  return c;
}

std::unique_ptr<cli::Command> NewContractDescribeCmd() {
  struct FlagValues {
    std::string name;
    int64_t revision = 0;
  };
  return cmd::FlagLeaf<FlagValues>(
      {.use = "describe", .short_help = "Describe the information of the contract"},
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.name, "name", "", "", "contract name").Required();
        f.StringVar(&frame::Flags().output, "output", "o", "table",
                    "output format, valid options are table, json or schema")
            .CompletionValues({"json", "schema", "table"});
        f.Int64Var(&v.revision, "revision", "", 0,
                   "revision of the contract to retrieve, by default is latest");
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        auto r =
            TRY(WorkflowContractDescribe(*o, flags.name, static_cast<int32_t>(flags.revision)));
        return EncodeContractOutput(Output(), r);
      });
}

std::unique_ptr<cli::Command> NewContractDeleteCmd() {
  return cmd::NamedLeaf({.use = "delete", .short_help = "Delete a contract"}, "contract name",
                        [](const std::string& name) -> base::Status {
                          auto* o = TRY(Opts());
                          TRY(WorkflowContractDelete(*o, name));
                          Log().Info("contract deleted!");
                          return base::Ok();
                        });
}

std::unique_ptr<cli::Command> NewContractListCmd() {
  return cmd::ShowLeaf<std::vector<WorkflowContractItem>>(
      {.use = "list", .aliases = {"ls"}, .short_help = "List contracts"},
      [](const frame::ActionsOpts& o) { return WorkflowContractList(o); }, ContractListTableOutput);
}

}  // namespace

std::unique_ptr<cli::Command> NewWorkflowContractCmd() {
  auto g =
      cli::Command::New({.use = "contract", .short_help = "Workflow Contract related operations"});
  g->AddCommand(NewContractListCmd());
  g->AddCommand(NewContractCreateOrApplyCmd(false));
  g->AddCommand(NewContractCreateOrApplyCmd(true));
  g->AddCommand(NewContractDescribeCmd());
  g->AddCommand(NewContractUpdateCmd());
  g->AddCommand(NewContractDeleteCmd());
  return g;
}

std::unique_ptr<cli::Command> NewWorkflowRunListCmd() {
  auto f = std::make_shared<WorkflowRunListOpts>();
  auto page = std::make_shared<frame::PaginationOpts>(frame::PaginationOpts{.default_limit = 50});
  auto full = std::make_shared<bool>(false);
  auto c = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List workflow runs",
      .pre_run = cmd::CheckFirst([f](cli::Command&) -> base::Status {
        auto names = ListAvailableWorkflowStatusFlag();
        if (!f->status.empty() && std::find(names.begin(), names.end(), f->status) == names.end())
          return base::Failf("invalid status {}, please chose one of: {}", base::Quote(f->status),
                             base::FormatList(names));
        if (!f->policy_status.empty() && f->policy_status != "all" &&
            f->policy_status != "failed" && f->policy_status != "passed")
          return base::Failf("invalid policy-status {}, please chose one of: all, failed, passed",
                             base::Quote(f->policy_status));
        if (!f->project_version.empty() && f->project_name.empty())
          return base::Fail("--project is required when --version is set");
        return base::Ok();
      }),
      .run = [f, page, full](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        WorkflowRunListOpts opts = *f;
        opts.pagination = {static_cast<int32_t>(page->limit), page->next_cursor};
        auto res = TRY(WorkflowRunList(*o, opts));
        TRY(frame::EncodeOutput<std::vector<WorkflowRunItem>>(
            Output(), res.result, [&](const std::vector<WorkflowRunItem>& v) {
              return WorkflowRunListTableOutput(v, *full);
            }));
        if (!res.pagination_meta.next_cursor.empty()) {
          Log().Info("Pagination options \n");
          Log().Info(fmt::format("--next {}\n", res.pagination_meta.next_cursor));
        }
        return base::Ok();
      },
  });
  c->Flags().StringVar(&f->workflow_name, "workflow", "", "", "workflow name");
  c->Flags().StringVar(&f->project_name, "project", "", "", "project name");
  c->Flags().StringVar(&f->project_version, "version", "", "",
                       "project version name, e.g. v1.2.0 (requires --project)");
  c->Flags().BoolVar(full.get(), "full", "", false, "full report");
  // The statuses come from the API's descriptor pool: built for help only.
  c->Flags()
      .StringVar(&f->status, "status", "", "", "")
      .LazyUsage([] {
        return fmt::format("filter by workflow run status: {}",
                           base::FormatList(ListAvailableWorkflowStatusFlag()));
      })
      .CompletionValues(ListAvailableWorkflowStatusFlag);
  c->Flags().StringVar(&f->policy_status, "policy-status", "", "",
                       "filter by policy violations status: all, failed, passed");
  page->AddFlags(*c);
  return c;
}

std::unique_ptr<cli::Command> NewWorkflowRunDescribeCmd() {
  auto f = std::make_shared<WorkflowRunDescribeOpts>();
  auto c = cli::Command::New({
      .use = "describe",
      .short_help = "View a Workflow Run",
      .pre_run = cmd::CheckFirst([f](cli::Command&) -> base::Status {
        if (f->verify && f->public_key_ref.empty() && f->cert_path.empty())
          return base::Fail("a public key or certificate needs to be provided for verification");
        // Verification material fetched in the clear could be swapped on
        // the way: plain http is refused before any request.
        for (const std::string* p : {&f->public_key_ref, &f->cert_path, &f->cert_chain_path})
          if (base::AsciiLower(*p).starts_with("http://"))
            return base::Failf("refusing to download {} over plain http, use https", *p);
        if (f->run_id.empty() && f->digest.empty())
          return base::Fail("either a run ID or the attestation digest needs to be provided");
        return base::Ok();
      }),
      .run = [f](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto res = TRY(WorkflowRunDescribe(*o, *f));
        return EncodeAttestationOutput(res, Output(), frame::Stdout());
      },
  });
  c->Flags().StringVar(&f->run_id, "id", "", "", "workflow Run ID");
  c->Flags().StringVar(&f->digest, "digest", "d", "", "content digest of the attestation");
  c->Flags().BoolVar(&f->verify, "verify", "", false, "verify the attestation");
  c->Flags().StringVar(&f->public_key_ref, "key", "", "",
                       "public key used to verify the attestation. Note: You can also use env "
                       "variable QUILLBEAM_SIGNING_PUBLIC_KEY");
  if (const char* k = std::getenv("QUILLBEAM_SIGNING_PUBLIC_KEY")) f->public_key_ref = k;
  c->Flags().StringVar(&f->cert_path, "cert", "", "",
                       "public certificate in PEM format to be used to verify the attestation");
  c->Flags().StringVar(&f->cert_chain_path, "cert-chain", "", "",
                       "certificate chain (intermediates, root) in PEM format to be used to "
                       "verify the attestation");
  return c;
}

std::unique_ptr<cli::Command> NewWorkflowRunCmd() {
  auto g = cli::Command::New({.use = "workflow-run",
                              .aliases = {"run"},
                              .short_help = "Workflow Runs related operations"});
  g->AddCommand(NewWorkflowRunListCmd());
  g->AddCommand(NewWorkflowRunDescribeCmd());
  return g;
}

std::unique_ptr<cli::Command> NewWorkflowCmd() {
  auto g = cli::Command::New({.use = "workflow",
                              .aliases = {"wf"},
                              .short_help = "Workflow management in the control plane"});
  g->AddCommand(NewWorkflowListCmd());
  g->AddCommand(NewWorkflowDescribeCmd());
  g->AddCommand(NewWorkflowCreateCmd());
  g->AddCommand(NewWorkflowUpdateCmd());
  g->AddCommand(NewWorkflowDeleteCmd());
  g->AddCommand(NewWorkflowRunCmd());
  g->AddCommand(NewWorkflowContractCmd());
  g->AddCommand(NewAttachedIntegrationCmd());
  return g;
}

std::unique_ptr<cli::Command> NewApplyCmd() {
  struct FlagValues {
    std::string file;
  };
  return cmd::FlagLeaf<FlagValues>(
      {
          .use = "apply",
          .short_help = "Apply resources from YAML files",
          .long_help = "Apply resources from a YAML file or directory.\nSupports multi-document "
                       "YAML files. Each document must have a 'kind' field.",
          .example = "  # Apply resources from a single file\n"
                     "  quillbeam apply -f my-contract.yaml\n\n"
                     "  # Apply resources from a directory\n"
                     "  quillbeam apply -f ./contracts/",
      },
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.file, "file", "f", "", "path to a YAML file or directory").Required();
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        auto [results, status] = Apply(*o, flags.file);
        if (!status) return status;
        for (const auto& r : results)
          Log().Info(fmt::format("{}/{} {}", r.kind, r.name, r.changed ? "applied" : "unchanged"));
        return base::Ok();
      });
}

}  // namespace qb::admin
