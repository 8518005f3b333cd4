// Binding a flag of a later layer to a settings key, as the root binds its
// own connection flags.
//
//   cli::Flag& f = root.PersistentFlags().String("platform", "", kDefault, help);
//   frame::BindFlag(root, f, "platform.API");   // flag, QUILLBEAM_PLATFORM_API, file, default
#pragma once

#include "cli/command.h"

namespace qb::frame {

// Binds `flag` to the settings key and the key to its variable
// (CalculateEnvVarName), now and again whenever `root`'s tree runs, since
// each tree built in a process binds its own flags afresh.
void BindFlag(cli::Command& root, cli::Flag& flag, const char* key);

}  // namespace qb::frame
