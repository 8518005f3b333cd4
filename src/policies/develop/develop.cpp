// The `policy` group and its `develop` subgroup.
#include "policies/develop/eval.h"
#include "policies/develop/init.h"
#include "policies/develop/lint.h"

namespace qb::policies::develop {

// Built as a whole tree: each subcommand is passed on as a temporary unique_ptr, so its parent
// takes it over. The alias makes `policy devel eval` the same command as `policy develop eval`.
std::unique_ptr<cli::Command> NewPolicyDevelopCmd() {
  auto develop = cli::Command::New({
      .use = "develop",
      .aliases = {"devel"},
      .short_help = "Tools for policy development",
      .long_help = "A set of tools to facilitate policy development.\n"
                   "See https://docs.quillbeam.dev/policies/custom for writing custom policies.",
  });
  develop->AddCommand(NewPolicyDevelopInitCmd());
  develop->AddCommand(NewPolicyDevelopLintCmd());
  develop->AddCommand(NewPolicyDevelopEvalCmd());
  return develop;
}

// Sets no run handler, like the develop group, so the work is left to the subcommands.
std::unique_ptr<cli::Command> NewPolicyCmd() {
  auto policy = cli::Command::New({.use = "policy", .short_help = "Craft quillbeam policies"});
  policy->AddCommand(NewPolicyDevelopCmd());
  return policy;
}

}  // namespace qb::policies::develop
