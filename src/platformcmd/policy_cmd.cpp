// The platform's policy commands, added to the core `policy` group beside
// the policy-development ones: list, describe, create, update, the hidden
// apply and delete.
#include "platform/policies.h"

#include <fmt/format.h>

#include "cli/flag_groups.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"
#include "platformcmd/resource_cmd.h"

namespace qb::platformcmd {

namespace {

using platform::PolicyDescribeResult;
using platform::PolicyListResult;

constexpr DescribeForm kPolicyDescribe{
    .hint = "To download the policy schema, run the command with the \"--output schema\" option",
    .builtin_error = "policy schema is not available for builtin policies",
    .missing_error = "policy schema not available",
    .as_yaml = true,
};

std::unique_ptr<cli::Command> NewPolicyListCmd() {
  struct V {
    bool builtin = false, custom = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List policies",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r =
            TRY(platform::PolicyList(opts, v->builtin, v->custom).Run(base::Context::Background()));
        return EncodeOutput<PolicyListResult>(opts, r, [](const PolicyListResult& l) {
          return PrintPolicyItems(l.policies, "No policies found");
        });
      },
  });
  cmd->Flags().BoolVar(&v->builtin, "builtin", "", false, "Show only builtin policies");
  cmd->Flags().BoolVar(&v->custom, "custom", "", false, "Show only custom policies");
  cli::MarkFlagsMutuallyExclusive(*cmd, {"builtin", "custom"});
  return cmd;
}

std::unique_ptr<cli::Command> NewPolicyDescribeCmd() {
  struct V {
    std::string name, digest, organization;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a policy",
      .example = "  # Describe a policy by name\n"
                 "  quillbeam policy describe --name my-policy\n"
                 "\n"
                 "  # Describe a specific policy version by digest\n"
                 "  quillbeam policy describe --name my-policy --digest sha256:abc123\n"
                 "\n"
                 "  # Describe a policy from a specific organization\n"
                 "  quillbeam policy describe --name my-policy --organization myorg",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::PolicyDescribe(opts).Run(base::Context::Background(), v->name,
                                                        v->digest, v->organization));
        return EncodeDescribe<PolicyDescribeResult>(
            opts, kPolicyDescribe, r, r.builtin, r.raw_content,
            [](const PolicyDescribeResult& d) { return PrintPolicyDescribeTable(d, "Policy"); });
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "policy name").Required();
  cmd->Flags().StringVar(&v->digest, "digest", "", "", "specific policy version digest");
  cmd->Flags().StringVar(&v->organization, "organization", "", "", "organization name");
  return cmd;
}

}  // namespace

void AddPolicyCommands(cli::Command& policy) {
  policy.AddCommand(NewPolicyListCmd());
  policy.AddCommand(NewPolicyDescribeCmd());
  policy.AddCommand(NewFileActionCmd<platform::PolicyCreate>(
      "create", "Create a new policy",
      "  # Create a policy\n"
      "  quillbeam policy create --file my-policy.yaml\n",
      "policy file path (YAML or JSON)", "Policy created!"));
  policy.AddCommand(
      NewFileActionCmd<platform::PolicyUpdate>("update", "Update an existing policy",
                                               "  # Update a policy\n"
                                               "  quillbeam policy update --file my-policy.yaml\n",
                                               "policy file path", "Policy updated!"));
  policy.AddCommand(NewHiddenApplyCmd({
      .short_help = "Apply a policy (create or update)",
      .file_help = "policy file path",
      .kind = "Policy",
      .apply = [](const platform::ActionOpts& opts, const base::Context& ctx,
                  const std::string& path) { return platform::PolicyApply(opts).Run(ctx, path); },
  }));
  policy.AddCommand(NewConfirmedDeleteCmd({
      .short_help = "Delete a policy",
      .name_help = "policy name",
      .example = "  # Delete a policy (with confirmation prompt)\n"
                 "  quillbeam policy delete --name my-policy\n"
                 "\n"
                 "  # Delete a policy without confirmation\n"
                 "  quillbeam policy delete --name my-policy --yes\n",
      .question = "Are you sure you want to delete policy '{}'?",
      .success = "Policy '{}' deleted successfully",
      .cancel = "Policy deletion cancelled",
      .del = [](const platform::ActionOpts& opts, const base::Context& ctx,
                const std::string& name) { return platform::PolicyDelete(opts).Run(ctx, name); },
  }));
  for (cli::Command* c : policy.Commands()) {
    if (c->Name() != "develop") ChecksAfterPreRun(*c);
  }
}

}  // namespace qb::platformcmd
