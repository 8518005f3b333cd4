// The `attestation` command group: its persistent flags, the pre-run that
// settles which organisation the command works in, and the helpers its
// subcommands share.
//
//   root->AddCommand(NewAttestationCmd());            // subcommands join through AddSubcommands
//   auto ann = TRY(ExtractAnnotations({"a=b", "c=d"}));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attestation/deps.h"
#include "base/error.h"
#include "cli/command.h"

namespace qb::attestation {

// Values of the group's flags, shared by the subcommands of one command
// tree: each group built gets its own.
struct GroupFlags {
  std::string local_state_path;
  bool graceful_exit = false;
  bool remote_state = false;
  std::string attestation_id;
};
using SharedGroupFlags = std::shared_ptr<GroupFlags>;

// The subcommands, in the group's order (init, add, status, push, reset,
// verify, event); those not built yet are left out.
using SubcommandFactory = std::function<std::unique_ptr<cli::Command>(const SharedGroupFlags&)>;
std::vector<SubcommandFactory>& Subcommands();

std::unique_ptr<cli::Command> NewAttestationCmd();

// Adds --attestation-id to the command's own flags.
void FlagAttestationID(cli::Command& cmd, GroupFlags& group);

// The organisation rule of the group pre-run: writes the run-time
// annotations the root pre-run and the error mapping read.
base::Status ResolveAttestationOrganization(cli::Command& cmd, const GroupFlags& group);

// The organisation of the local crafting state, or empty.
std::string OrgFromLocalState(const std::string& state_path);

// key=value entries; a later key replaces an earlier one.
base::Result<std::map<std::string, std::string>> ExtractAnnotations(
    const std::vector<std::string>& entries);

}  // namespace qb::attestation
