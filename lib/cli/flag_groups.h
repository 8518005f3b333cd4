// Rules over several flags of one command, and where the parser checks them.
//
//   cli::MarkFlagsMutuallyExclusive(*cmd, {"digest", "oci-ref"});
//   cli::MarkFlagsOneRequired(*cmd, {"digest", "oci-ref"});
//   cli::MarkFlagsRequiredTogether(*cmd, {"server", "user", "password"});
//   cli::SetFlagChecksAfterPreRun(*cmd, true);   // pre-runs report first
//
// Groups name flags by long name (own or inherited) and look only at whether
// each flag was given on the command line. After the required flags, the
// parser checks required-together groups, then one-required groups, then
// mutually exclusive ones; the group's names in the order given appear in
// its messages:
//   "if any flags in the group [a b] are set they must all be set; missing [b]"
//   "at least one of the flags in the group [a b] is required"
//   "if any flags in the group [a b] are set none of the others can be; [a b] were all set"
// Required flags and groups are checked before the pre-runs, unless
// SetFlagChecksAfterPreRun moves them between the command's own pre-run
// and its run. Both are kept in the command's annotations (keys under
// "cli.flags."), so they stay with the command and are not inherited.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

void MarkFlagsRequiredTogether(Command& cmd, const std::vector<std::string>& names);
void MarkFlagsOneRequired(Command& cmd, const std::vector<std::string>& names);
void MarkFlagsMutuallyExclusive(Command& cmd, const std::vector<std::string>& names);
void SetFlagChecksAfterPreRun(Command& cmd, bool on);
bool FlagChecksAfterPreRun(const Command& cmd);

}  // namespace cli
