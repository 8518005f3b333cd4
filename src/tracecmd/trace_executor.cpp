#include "tracecmd/trace_executor.h"

#include <chrono>
#include <memory>

#include "admin/context.h"
#include "frame/connection.h"
#include "frame/root.h"
#include "tracecmd/executor/connection.h"

namespace qb::tracecmd {

base::Status CheckTraceCredentials(const base::Context& ctx, const std::string& organization) {
  const frame::ActionsOpts* global = frame::GlobalActionOpts();
  if (!global) return base::Fail("base action options are required");
  frame::ActionsOpts opts = *global;
  std::shared_ptr<frame::Connection> owned;
  if (!organization.empty()) {
    owned = TRY(executor::NewControlPlaneConnection(opts.auth_token_raw, organization));
    opts.cp_connection = owned;
  }
  api::CallContext call;
  if (ctx.HasDeadline())
    call.deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        ctx.Deadline() - base::Context::Clock::now());
  auto current = admin::ConfigCurrentContext(opts, call);
  base::Status closed = owned ? owned->Close() : base::Ok();
  if (!current)
    return base::Fail(base::Wrap("reaching the quillbeam control plane", current.error()));
  return closed;
}

}  // namespace qb::tracecmd
