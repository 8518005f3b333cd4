// `policy-group`: list, describe, create, update, the hidden apply and
// delete of the policy groups an organisation keeps in the platform.
#include "cli/flag_groups.h"
#include "platform/policies.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"
#include "platformcmd/resource_cmd.h"

namespace qb::platformcmd {

std::unique_ptr<cli::Command> NewPolicyGroupCmd() {
  auto cmd = cli::Command::New({.use = "policy-group", .short_help = "Policy group operations"});

  struct ListV {
    bool builtin = false, custom = false;
  };
  auto lv = std::make_shared<ListV>();
  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List policy groups",
      .example = "  # List all policy groups\n"
                 "  quillbeam policy-group list",
      .run = [lv](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::PolicyGroupList(opts, lv->builtin, lv->custom)
                         .Run(base::Context::Background()));
        using R = platform::PolicyGroupListResult;
        return EncodeOutput<R>(opts, r, [](const R& l) {
          return PrintPolicyItems(l.policy_groups, "No policy groups found");
        });
      },
  });
  list->Flags().BoolVar(&lv->builtin, "builtin", "", false, "Show only builtin policy groups");
  list->Flags().BoolVar(&lv->custom, "custom", "", false, "Show only custom policy groups");
  cli::MarkFlagsMutuallyExclusive(*list, {"builtin", "custom"});
  cmd->AddCommand(std::move(list));

  struct DescribeV {
    std::string name, digest, organization;
  };
  auto dv = std::make_shared<DescribeV>();
  auto describe = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a policy group",
      .example = "  # Describe a policy group by name\n"
                 "  quillbeam policy-group describe --name my-policy-group\n"
                 "\n"
                 "  # Describe a specific policy group version by digest\n"
                 "  quillbeam policy-group describe --name my-policy-group --digest sha256:abc123\n"
                 "\n"
                 "  # Describe a policy group from a specific organization\n"
                 "  quillbeam policy-group describe --name my-policy-group --organization myorg",
      .run = [dv](cli::Command&, const cli::Args&) -> base::Status {
        static constexpr DescribeForm kForm{
            .hint =
                "To download the policy group schema, run the command with the \"--output "
                "schema\" option",
            .builtin_error = "policy group schema is not available for builtin policy groups",
            .missing_error = "policy group schema not available",
            .as_yaml = true,
        };
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::PolicyGroupDescribe(opts).Run(base::Context::Background(), dv->name,
                                                             dv->digest, dv->organization));
        using R = platform::PolicyGroupDescribeResult;
        return EncodeDescribe<R>(opts, kForm, r, r.builtin, r.raw_content, [](const R& d) {
          return PrintPolicyDescribeTable(d, "Policy Group");
        });
      },
  });
  describe->Flags().StringVar(&dv->name, "name", "", "", "policy group name").Required();
  describe->Flags().StringVar(&dv->digest, "digest", "", "",
                              "specific policy group version digest");
  describe->Flags().StringVar(&dv->organization, "organization", "", "", "organization name");
  cmd->AddCommand(std::move(describe));

  cmd->AddCommand(NewFileActionCmd<platform::PolicyGroupCreate>(
      "create", "Create a new policy group",
      "  # Create a policy group from file\n"
      "  quillbeam policy-group create --file my-policy-group.yaml",
      "policy group file path", "Policy group created!"));
  cmd->AddCommand(NewFileActionCmd<platform::PolicyGroupUpdate>(
      "update", "Update an existing policy group",
      "  # Update a policy group from file\n"
      "  quillbeam policy-group update --file my-policy-group.yaml",
      "policy group file path", "Policy group updated!"));
  cmd->AddCommand(NewHiddenApplyCmd({
      .short_help = "Apply a policy group (create or update)",
      .file_help = "policy group file path",
      .kind = "PolicyGroup",
      .apply =
          [](const platform::ActionOpts& opts, const base::Context& ctx, const std::string& path) {
            return platform::PolicyGroupApply(opts).Run(ctx, path);
          },
  }));
  cmd->AddCommand(NewConfirmedDeleteCmd({
      .short_help = "Delete a policy group",
      .name_help = "policy group name",
      .example = "  # Delete a policy group (with confirmation prompt)\n"
                 "  quillbeam policy-group delete --name my-policy-group\n"
                 "\n"
                 "  # Delete a policy group without confirmation\n"
                 "  quillbeam policy-group delete --name my-policy-group --yes",
      .question = "Are you sure you want to delete policy group '{}'?",
      .success = "Policy group '{}' deleted",
      .cancel = "Policy group deletion cancelled",
      .del =
          [](const platform::ActionOpts& opts, const base::Context& ctx, const std::string& name) {
            return platform::PolicyGroupDelete(opts).Run(ctx, name);
          },
  }));
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
