// The credential check of the trace: whether the control plane accepts the
// user's credentials for an organisation, asked the way a trace push will
// ask it, over a connection bound to that organisation when one is named.
//
//   TRY(frame::EnsureActionOpts(cmd));
//   TRY(CheckTraceCredentials(ctx, "acme"));   // ctx's deadline bounds the query
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qb::tracecmd {

// Needs the global action options (EnsureActionOpts). Fails with
// "reaching the quillbeam control plane: ..." when the query fails.
base::Status CheckTraceCredentials(const base::Context& ctx, const std::string& organization);

}  // namespace qb::tracecmd
