// attestation reset (abandon the attestation in progress) and attestation
// verify (check a stored bundle against the control plane's trusted root).
#include "attestation/reset_verify_cmd.h"

#include <cstdlib>

#include "api/error_reason.h"
#include "attestation/attestation_cmd.h"
#include "attestation/deps.h"
#include "attestation/resource.h"
#include "base/files.h"
#include "controlplane/v1/signing.grpc.pb.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "crafter/verifier/verifier.h"
#include "frame/errors.h"

namespace qb::attestation {

namespace pb = controlplane::v1;

// ---- reset

base::Status AttestationReset::Run(const std::string& attestation_id, const std::string& trigger,
                                   const std::string& reason) {
  const base::Logger& log = actions_->logger;
  CrafterStateOpts so{!attestation_id.empty(), local_state_path_};
  auto built = NewCrafter(&so, actions_->cp_connection, {crafter::WithLogger(log)});
  if (!built) return base::Fail(base::Wrap("failed to load crafter", built.error()));
  auto init = built->store->Initialized(limits_.Step(), attestation_id);
  if (!init)
    return base::Fail(base::Wrap("checking if attestation is already initialized", init.error()));
  if (!*init) return base::Fail(ErrAttestationNotInitialized());
  if (auto st = built->crafter->LoadCraftingState(limits_.Step(), attestation_id); !st) {
    log.Error("loading existing attestation", {{"error", st.error()}});
    return base::Fail(st.error());
  }
  const auto& state = *built->crafter->crafting_state()->get();
  if (!state.dry_run()) {
    pb::AttestationServiceCancelRequest req;
    req.set_workflow_run_id(state.attestation().workflow().workflow_run_id());
    req.set_reason(reason);
    req.set_trigger(trigger == "failure" ? pb::AttestationServiceCancelRequest::TRIGGER_TYPE_FAILURE
                    : trigger == "cancellation"
                        ? pb::AttestationServiceCancelRequest::TRIGGER_TYPE_CANCELLATION
                        : pb::AttestationServiceCancelRequest::TRIGGER_TYPE_UNSPECIFIED);
    if (!actions_->cp_connection) return base::Fail("no control-plane connection");
    auto r =
        actions_->cp_connection->Call(&pb::AttestationService::Stub::Cancel, req, limits_.Call());
    if (!r) {
      if (api::ErrorReasonOf(r.error()).code != 404) return base::Fail(r.error());
      log.Warn("workflow run not found in the control plane");
    }
  }
  return built->store->Reset(limits_.Step(), attestation_id);
}

namespace {

struct ResetFlags {
  std::string trigger = "failure", reason;
};

}  // namespace

std::unique_ptr<cli::Command> NewAttestationResetCmd(const SharedGroupFlags& group) {
  auto flags = std::make_shared<ResetFlags>();
  auto cmd = cli::Command::New({
      .use = "reset",
      .short_help = "mark current attestation process as canceled or failed",
      .pre_run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        if (flags->trigger != "failure" && flags->trigger != "cancellation")
          return base::Fail("--trigger value is invalid");
        return base::Ok();
      },
      .run = [flags, group](cli::Command&, const cli::Args&) -> base::Status {
        const frame::ActionsOpts* opts = frame::GlobalActionOpts();
        if (!opts) return base::Fail("missing global action options");
        AttestationReset action(opts, group->local_state_path);
        if (auto st = action.Run(group->attestation_id, flags->trigger, flags->reason); !st)
          return base::Fail(frame::GracefulErr(st.error()));
        opts->logger.Info(flags->trigger == "failure" ? "Attestation marked as failed"
                                                      : "Attestation canceled");
        return base::Ok();
      },
      .annotations = {{frame::kWithAPITokenAuth, "true"}, {frame::kSupportsFederatedAuth, "true"}},
  });
  cmd->Flags().StringVar(&flags->trigger, "trigger", "", "failure",
                         "trigger for the reset, valid options are \"failure\" and "
                         "\"cancellation\"");
  cmd->Flags().StringVar(&flags->reason, "reason", "", "", "reset reason");
  FlagAttestationID(*cmd, *group);
  return cmd;
}

// ---- verify

const base::Error& ErrAttestationNotVerified() {
  static const base::Error e = base::Error::New("attestation could not be verified");
  return e;
}

base::Result<std::string> LoadBundleBytes(const std::string& location) {
  if (IsHttpURL(location)) {
    auto ans = TRY(HttpGet(location));
    if (ans.status < 200 || ans.status > 299)
      return base::Failf("loading URL {}: server returned HTTP {}", location, ans.status);
    return ans.body;
  }
  if (location.rfind("env://", 0) == 0) {
    std::string name = location.substr(6);
    const char* v = std::getenv(name.c_str());
    if (!v) return base::Failf("loading URL: env var ${} not found", name);
    return std::string(v);
  }
  if (auto pos = location.find("://"); pos != std::string::npos)
    return base::Failf("loading URL: unrecognized scheme: {}", location.substr(0, pos));
  return base::ReadFile(location);
}

base::Result<crafter::verifier::Verification> VerifyBundleOrFail(const std::string& bundle,
                                                                 const frame::ActionsOpts& opts,
                                                                 const std::string& organization) {
  if (!opts.cp_connection) return base::Fail("no control-plane connection");
  auto root = opts.cp_connection->Call(&pb::SigningService::Stub::GetTrustedRoot,
                                       pb::GetTrustedRootRequest());
  if (!root) {
    if (const base::RpcStatus* s = base::RpcStatusOf(root.error()); s && s->code == 12)
      return base::Fail(
          base::Error::WithCause(ErrAttestationNotVerified().Message() +
                                     ": the control plane has no trusted root configured",
                                 ErrAttestationNotVerified()));
    return base::Fail(base::Wrap("failed getting trusted root", root.error()));
  }
  auto tr = crafter::verifier::TrustedRootFromResponse(*root);
  if (!tr) return base::Fail(base::Wrap("getting roots", tr.error()));
  // A certificate the control plane issued to another organisation is no
  // evidence for this one.
  auto st = crafter::verifier::VerifyBundle(bundle, *tr, {.organization = organization});
  if (st) return st;
  if (base::Is(st.error(), crafter::verifier::kErrMissingMaterial))
    return base::Fail(
        base::Error::WithCause(ErrAttestationNotVerified().Message() +
                                   ": the bundle does not contain verification material",
                               ErrAttestationNotVerified()));
  opts.logger.Debug("bundle verification failed", {{"error", st.error()}});
  // The cause tells a broken bundle from an untrusted signer.
  return base::Fail(base::Wrap("bundle verification failed", st.error()));
}

base::Result<bool> VerifyBundle(const std::string& bundle, const frame::ActionsOpts& opts,
                                const std::string& organization) {
  auto st = VerifyBundleOrFail(bundle, opts, organization);
  if (st) return true;
  if (base::Is(st.error(), ErrAttestationNotVerified())) return false;
  return base::Fail(st.error());
}

base::Result<crafter::verifier::Verification> AttestationVerify(const frame::ActionsOpts& opts,
                                                                const std::string& location,
                                                                const std::string& organization) {
  auto bytes = LoadBundleBytes(location);
  if (!bytes) return base::Fail(base::Wrap("loading attestation", bytes.error()));
  return VerifyBundleOrFail(*bytes, opts, organization);
}

namespace {

std::string JoinedOrNone(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

std::unique_ptr<cli::Command> NewAttestationVerifyCmd(const SharedGroupFlags&) {
  auto bundle = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "verify file-or-url",
      .short_help = "verify an attestation",
      .long_help =
          "Verify an attestation by validating its validation material against the configured "
          "trusted root",
      .example = R"(  # verify local attestation
  quillbeam attestation verify --bundle attestation.json

  # verify an attestation stored in an https endpoint
  quillbeam attestation verify -b https://example.com/attestation.json)",
      .run = [bundle](cli::Command& self, const cli::Args&) -> base::Status {
        const frame::ActionsOpts* opts = frame::GlobalActionOpts();
        if (!opts) return base::Fail("missing global action options");
        auto verified = AttestationVerify(*opts, *bundle, frame::EffectiveOrganization(self));
        if (!verified) return base::Fail(base::Wrap("verifying attestation", verified.error()));
        for (const std::string& w : verified->warnings) opts->logger.Warn(w);
        opts->logger.Info("attestation verified successfully",
                          {{"organization", JoinedOrNone(verified->organizations)},
                           {"identity", JoinedOrNone(verified->identities)}});
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(bundle.get(), "bundle", "b", "", "bundle path or URL").Required();
  return cmd;
}

}  // namespace qb::attestation
