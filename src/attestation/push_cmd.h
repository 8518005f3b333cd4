// attestation push and its action.
//
//   auto p = NewAttestationPush({.actions = opts, .key_path = "cosign.key", .bundle_path =
//   "b.json"}); AttestationResult r = TRY(p->Run("", {{"team", "core"}}, /*bypass=*/false));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "attestation/action.h"
#include "attestation/deps.h"
#include "attestation/status.h"
#include "cli/command.h"
#include "crafter/predicate.h"
#include "frame/root.h"
#include "sigstore/bundle.h"
#include "sigstore/dsse.h"

namespace qb::attestation {

struct SignServerOpts {
  std::string ca_path, auth_client_cert_path, auth_client_cert_pass;
};

struct AttestationPushOpts {
  const frame::ActionsOpts* actions = nullptr;
  std::string key_path;
  std::string cli_version;
  std::string cli_digest;
  std::string bundle_path;
  std::string cas_uri;
  std::string cas_ca_path;
  bool connection_insecure = false;
  std::string local_state_path;
  std::optional<SignServerOpts> sign_server;
  CallLimits limits;
};

struct AttestationResult {
  std::string digest;
  sigstore::Envelope envelope;
  AttestationStatusResult status;
  std::string ui_dashboard_url;
  std::string GetOrganization() const;
};
base::Json ToJson(const AttestationResult& r);

class AttestationPush {
 public:
  base::Result<AttestationResult> Run(const std::string& attestation_id,
                                      const std::map<std::string, std::string>& annotations,
                                      bool bypass_policy_check);
  const CallLimits& limits() const { return opts_.limits; }

 private:
  friend std::unique_ptr<AttestationPush> NewAttestationPush(const AttestationPushOpts& opts);
  base::Status SaveBundle(const sigstore::Bundle& bundle);
  AttestationPushOpts opts_;
  std::vector<crafter::NewOpt> crafter_opts_;
  // Set once the control plane stored the attestation; a retry then only
  // finishes the steps after the store.
  std::optional<AttestationResult> stored_;
  sigstore::Bundle stored_bundle_;
};

std::unique_ptr<AttestationPush> NewAttestationPush(const AttestationPushOpts& opts);

base::Result<std::map<std::string, std::string>> MergeAnnotations(
    const ::attestation::v1::CraftingState& state,
    const std::map<std::string, std::string>& runtime, const base::Logger& logger);
base::Result<std::optional<crafter::PolicyEvaluationsRef>> UploadPolicyEvaluationsBundle(
    const google::protobuf::RepeatedPtrField<::attestation::v1::PolicyEvaluation>& evals,
    api::Uploader* uploader);
base::Status ValidatePolicyEnforcement(const AttestationStatusResult& status, bool bypass,
                                       const base::Logger& logger);
std::string StripANSI(const std::string& text);
bool IsUnimplementedAnywhere(const base::Error& err);

struct GroupFlags;
std::unique_ptr<cli::Command> NewAttestationPushCmd(const std::shared_ptr<GroupFlags>& group);

}  // namespace qb::attestation
