// The pre-push rule: whether a failed `trace hook git pre-push` stops
// `git push`. The frame applies it to every command after it has run; only a
// command marked as the pre-push hook is touched, and its failure stops the
// push only when the repository's settings require a trace.
//
//   r.status = tracecmd::ApplyPrePushPolicy(r.cmd, std::move(r.status));
#pragma once

#include "base/error.h"
#include "cli/command.h"

namespace qb::tracecmd {

// The status the frame goes on with: `status` itself, a replacement, or
// success after a warning.
base::Status ApplyPrePushPolicy(cli::Command* cmd, base::Status status);

}  // namespace qb::tracecmd
