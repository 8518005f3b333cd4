// attestation reset and attestation verify, with their actions.
//
//   AttestationReset(opts, "").Run(id, "cancellation", "pipeline stopped");
//   bool ok = TRY(VerifyBundle(bundle_json, *opts, "acme"));   // false: cannot be verified here
#pragma once

#include <memory>
#include <string>

#include "attestation/action.h"
#include "attestation/deps.h"
#include "cli/command.h"
#include "crafter/verifier/verifier.h"
#include "frame/root.h"

namespace qb::attestation {

class AttestationReset {
 public:
  AttestationReset(const frame::ActionsOpts* actions, std::string local_state_path,
                   CallLimits limits = {})
      : actions_(actions), local_state_path_(std::move(local_state_path)), limits_(limits) {}
  base::Status Run(const std::string& attestation_id, const std::string& trigger,
                   const std::string& reason);

 private:
  const frame::ActionsOpts* actions_;
  std::string local_state_path_;
  CallLimits limits_;
};

// "attestation could not be verified"
const base::Error& ErrAttestationNotVerified();

// The bundle must verify against the control plane's trusted root; when
// `organization` is not empty its signing certificate must name exactly that
// organisation.
base::Result<crafter::verifier::Verification> AttestationVerify(const frame::ActionsOpts& opts,
                                                                const std::string& bundle_location,
                                                                const std::string& organization);

base::Result<std::string> LoadBundleBytes(const std::string& location);
base::Result<crafter::verifier::Verification> VerifyBundleOrFail(const std::string& bundle,
                                                                 const frame::ActionsOpts& opts,
                                                                 const std::string& organization);
base::Result<bool> VerifyBundle(const std::string& bundle, const frame::ActionsOpts& opts,
                                const std::string& organization);

struct GroupFlags;
std::unique_ptr<cli::Command> NewAttestationResetCmd(const std::shared_ptr<GroupFlags>& group);
// Reads none of the group's flags.
std::unique_ptr<cli::Command> NewAttestationVerifyCmd(const std::shared_ptr<GroupFlags>& group);

}  // namespace qb::attestation
