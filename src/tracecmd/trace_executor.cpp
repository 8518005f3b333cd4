/*
 * Creates an attestation executor for the named organisation and hands it out only once CheckAuth
 * has succeeded; otherwise it closes the executor and returns the check's error.
 */
#include "tracecmd/trace_executor.h"

#include "frame/build_info.h"
#include "frame/root.h"

namespace qb::tracecmd {

base::Result<std::unique_ptr<executor::AttestationExecutor>> OpenTraceExecutor(
    const base::Context&, const std::string& organization) {
  auto ex = TRY(executor::NewAttestationExecutor(frame::GlobalActionOpts(), frame::Version(),
                                                 {executor::WithForcedOrganization(organization)}));
  if (auto st = ex->CheckAuth(); !st) {
    (void)ex->Close();
    return base::Fail(st.error());
  }
  return ex;
}

}  // namespace qb::tracecmd
