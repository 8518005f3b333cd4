// An attestation executor whose credentials the control plane accepted:
// what the session-start check and `trace init`'s identity questions start
// from. With an organisation named, the executor works over a connection of
// its own bound to it (the caller closes it with Close).
//
//   TRY(frame::EnsureActionOpts(cmd));
//   auto ex = TRY(OpenTraceExecutor(ctx, "acme"));
//   ... ex->ListOrganizations() ...
//   (void)ex->Close();
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tracecmd/executor/executor.h"

namespace qb::tracecmd {

// Needs the global action options (EnsureActionOpts). The credential query
// is bounded by the executor's own call limit; `ctx` is the caller's.
// Fails with "reaching the quillbeam control plane: ..." when it fails.
base::Result<std::unique_ptr<executor::AttestationExecutor>> OpenTraceExecutor(
    const base::Context& ctx, const std::string& organization);

}  // namespace qb::tracecmd
