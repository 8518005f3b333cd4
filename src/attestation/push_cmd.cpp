// attestation push: completes, signs and stores the attestation in
// progress, then resets its crafting state.
#include "attestation/push_cmd.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <re2/re2.h>
#include <unistd.h>

#include <sstream>

#include "api/crafting_state.h"
#include "attestation/attestation_cmd.h"
#include "attestation/deps.h"
#include "attestation/setup.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/scope.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "crafter/renderer/renderer.h"
#include "crafter/runners/factory.h"
#include "crafter/signer/signer.h"
#include "crafter/signer/signing_client.h"
#include "frame/errors.h"
#include "frame/output.h"
#include "frame/settings.h"
#include "frame/version_cmd.h"
#include "sigstore/bundle.h"
#include "sigstore/dsse.h"
#include "sigstore/json_proto.h"

namespace qb::attestation {

namespace pb = controlplane::v1;

base::Json ToJson(const AttestationResult& r) {
  base::Json o = base::Json::object();
  o["digest"] = r.digest;
  base::Json env = base::Json::object();
  env["payloadType"] = r.envelope.payload_type;
  env["payload"] = r.envelope.payload;
  base::Json sigs = base::Json::array();
  for (const auto& s : r.envelope.signatures) sigs.push_back({{"keyid", s.keyid}, {"sig", s.sig}});
  env["signatures"] = sigs;
  o["envelope"] = env;
  o["status"] = ToJson(r.status);
  if (!r.ui_dashboard_url.empty()) o["ui_dashboard_url"] = r.ui_dashboard_url;
  return o;
}

std::string AttestationResult::GetOrganization() const { return status.workflow_meta.organization; }

std::unique_ptr<AttestationPush> NewAttestationPush(const AttestationPushOpts& o) {
  std::unique_ptr<AttestationPush> a(new AttestationPush());
  a->opts_ = o;
  a->crafter_opts_ = {crafter::WithLogger(o.actions->logger),
                      crafter::WithAuthRawToken(o.actions->auth_token_raw)};
  return a;
}

base::Result<std::map<std::string, std::string>> MergeAnnotations(
    const ::attestation::v1::CraftingState& state,
    const std::map<std::string, std::string>& runtime, const base::Logger& logger) {
  std::map<std::string, std::string> merged;
  for (const auto& a : api::GetAnnotations(&state)) merged[a.name()] = a.value();
  for (const auto& [k, v] : state.attestation().annotations()) merged[k] = v;
  for (const auto& [k, v] : runtime) {
    if (auto it = merged.find(k); it != merged.end() && !it->second.empty()) {
      logger.Info("contract annotation can't be changed, skipping", {{"annotation", k}});
      continue;
    }
    merged[k] = v;
  }
  for (const auto& [k, v] : merged)
    if (v.empty()) return base::Failf("annotations [{}] required", base::Quote(k));
  return merged;
}

base::Result<std::optional<crafter::PolicyEvaluationsRef>> UploadPolicyEvaluationsBundle(
    const google::protobuf::RepeatedPtrField<::attestation::v1::PolicyEvaluation>& evals,
    api::Uploader* uploader) {
  if (evals.empty() || !uploader) return std::optional<crafter::PolicyEvaluationsRef>();
  ::attestation::v1::PolicyEvaluationBundle doc;
  *doc.mutable_evaluations() = evals;
  std::string bytes;
  if (auto st = google::protobuf::util::MessageToJsonString(doc, &bytes); !st.ok())
    return base::Failf("marshaling policy evaluation bundle: {}", st.ToString());
  std::string hex = base::Sha256Hex(bytes);
  std::istringstream in(bytes);
  if (auto up = uploader->Upload({}, in, "policy-evaluations.json", "sha256:" + hex); !up)
    return base::Fail(base::Wrap("uploading policy evaluation bundle", up.error()));
  crafter::PolicyEvaluationsRef ref;
  ref.descriptor.name = "policy-evaluations";
  ref.descriptor.digest["sha256"] = hex;
  ref.descriptor.media_type = "application/vnd.quillbeam.policy-evaluations.v1+json";
  ref.size = static_cast<int64_t>(bytes.size());
  return std::optional<crafter::PolicyEvaluationsRef>(ref);
}

base::Result<std::string> PushToControlPlane(const frame::Connection& cp,
                                             const sigstore::Bundle& bundle,
                                             const std::string& run_id, bool mark_released,
                                             const frame::CallContext& ctx) {
  auto json = sigstore::BundleToJson(bundle);
  if (!json) return base::Fail(base::Wrap("encoding attestation", json.error()));
  pb::AttestationServiceStoreRequest req;
  req.set_attestation_bundle(*json);
  req.set_workflow_run_id(run_id);
  req.set_mark_version_as_released(mark_released);
  auto resp = cp.Call(&pb::AttestationService::Stub::Store, req, ctx);
  if (!resp) return base::Fail(base::Wrap("storing attestation", resp.error()));
  return resp->result().digest();
}

base::Status AttestationPush::SaveBundle(const sigstore::Bundle& bundle) {
  if (opts_.bundle_path.empty()) return base::Ok();
  auto json = sigstore::BundleToJson(bundle);
  if (!json) return base::Fail(base::Wrap("encoding bundle", json.error()));
  opts_.actions->logger.Info(fmt::format("Storing Sigstore bundle {}", opts_.bundle_path));
  if (auto st = base::WriteFileAtomic(opts_.bundle_path, *json, 0600); !st)
    return base::Fail(base::Wrap("writing bundle", st.error()));
  return base::Ok();
}

namespace {

// Once the attestation is stored, the push has done its job: a crafting
// state that cannot be reset is worth a retry when the failure is passing,
// and a warning otherwise. Failing the command would have the pipeline push,
// and store, the attestation a second time.
base::Status ResetFailedAfterStore(const base::Error& err, const base::Logger& log) {
  if (IsRetriable(err)) return base::Fail(base::Wrap("resetting the crafting state", err));
  log.Warn("the attestation was stored, but its crafting state could not be reset",
           {{"error", err}});
  return base::Ok();
}

}  // namespace

base::Result<AttestationResult> AttestationPush::Run(
    const std::string& attestation_id,
    const std::map<std::string, std::string>& runtime_annotations, bool bypass_policy_check) {
  const frame::ActionsOpts& actions = *opts_.actions;
  const base::Logger& log = actions.logger;
  CrafterStateOpts so{!attestation_id.empty(), opts_.local_state_path};
  auto built = NewCrafter(&so, actions.cp_connection, crafter_opts_);
  if (!built) return base::Fail(base::Wrap("failed to load crafter", built.error()));
  crafter::Crafter& c = *built->crafter;
  // From the read to the reset the state is this push's: a second push of
  // it waits and then finds it gone, and an add meanwhile waits and is then
  // refused, instead of one run getting two attestations or an add landing
  // in neither the attestation nor a state.
  auto hold = built->store->Hold(opts_.limits.Step(), attestation_id);
  if (!hold) return base::Fail(base::Wrap("holding the crafting state", hold.error()));

  // An earlier attempt that stored the attestation only has its remaining
  // steps to finish: storing it again would record it twice.
  if (stored_) {
    AttestationResult r = *stored_;
    if (auto st = SaveBundle(stored_bundle_); !st)
      return base::Fail(base::Wrap("saving bundle", st.error()));
    if (auto st = built->store->Reset(opts_.limits.Step(), attestation_id); !st) {
      if (!base::As<crafter::ErrNotFound>(st.error())) TRY(ResetFailedAfterStore(st.error(), log));
    }
    return r;
  }

  auto init = built->store->Initialized(opts_.limits.Step(), attestation_id);
  if (!init)
    return base::Fail(base::Wrap("checking if attestation is already initialized", init.error()));
  if (!*init) return base::Fail(ErrAttestationNotInitialized());

  auto status_action = NewAttestationStatus({.actions = &actions,
                                             .use_remote_state = !attestation_id.empty(),
                                             .is_pushed = true,
                                             .local_state_path = opts_.local_state_path});
  if (!status_action)
    return base::Fail(base::Wrap("creating status action", status_action.error()));
  auto status = (*status_action)->Run(attestation_id);
  if (!status) return base::Fail(base::Wrap("creating running status action", status.error()));

  if (auto st = c.LoadCraftingState(opts_.limits.Step(), attestation_id); !st) {
    log.Error("loading existing attestation", {{"error", st.error()}});
    return base::Fail(st.error());
  }
  ::attestation::v1::CraftingState& state = *c.crafting_state()->get();
  auto merged = TRY(MergeAnnotations(state, runtime_annotations, log));
  auto* att = state.mutable_attestation();
  att->mutable_annotations()->clear();
  for (const auto& [k, v] : merged) (*att->mutable_annotations())[k] = v;
  TRY(c.ValidateAttestation());
  log.Debug("validation completed");
  status->annotations.clear();
  for (const auto& [k, v] : merged) status->annotations.push_back({k, v});
  *att->mutable_finished_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  att->set_bypass_policy_check(bypass_policy_check);

  crafter::signer::SignerOpts signer_opts{
      .signing_client = crafter::signer::NewSigningClient(actions.cp_connection)};
  if (opts_.sign_server)
    signer_opts.sign_server_opts = crafter::signer::SignServerOpts{
        opts_.sign_server->ca_path, opts_.sign_server->auth_client_cert_path,
        opts_.sign_server->auth_client_cert_pass};
  auto signer = crafter::signer::GetSigner(opts_.key_path, signer_opts, log);
  if (!signer) return base::Fail(base::Wrap("creating signer", signer.error()));
  auto renderer = TRY(crafter::renderer::NewAttestationRenderer(
      &state, opts_.cli_version, opts_.cli_digest, signer->get(),
      {.logger = log, .bundle_output_path = opts_.bundle_path}));
  auto statement = renderer->RenderStatement();
  if (!statement) return base::Fail(base::Wrap("rendering statement", statement.error()));
  if (auto st = c.EvaluateAttestationPolicies(opts_.limits.Step(), attestation_id, *statement,
                                              crafter::EvalPhase::kPush);
      !st)
    return base::Fail(base::Wrap("evaluating attestation policies", st.error()));
  const ::attestation::v1::CraftingState& after = *c.crafting_state()->get();
  std::tie(status->policy_evaluations, status->has_policy_violations) = GetPolicyEvaluations(after);

  if (!after.dry_run() && after.attestation().policy_evaluations_size() > 0) {
    api::CASBackend backend{.name = "not-set"};
    auto got = GetCASBackend(opts_.limits.Call(), *actions.cp_connection,
                             after.attestation().workflow().workflow_run_id(), opts_.cas_ca_path,
                             opts_.connection_insecure,
                             {.cas_address = opts_.cas_uri,
                              .logger = log,
                              .backend = &backend,
                              .cli_version = actions.cli_version});
    std::function<void()> closer = got ? got->closer : nullptr;
    base::ScopeExit close_on_exit([&closer] {
      if (closer) closer();
    });
    if (!got || !backend.uploader) {
      log.Debug("CAS backend is inline, skipping policy evaluations bundle upload");
    } else {
      auto ref = UploadPolicyEvaluationsBundle(after.attestation().policy_evaluations(),
                                               backend.uploader.get());
      if (!ref)
        return base::Fail(base::Wrap("uploading policy evaluations bundle to CAS", ref.error()));
      if (*ref) renderer->SetPolicyEvaluationsRef(**ref);
    }
  }

  auto rendered = TRY(renderer->Render());
  AttestationResult result;
  result.envelope = rendered.envelope;
  result.status = *status;
  log.Debug("render completed");

  if (after.dry_run()) {
    log.Info("dry-run completed, push skipped");
    TRY(built->store->Reset(opts_.limits.Step(), attestation_id));
    return result;
  }
  const auto& wf = after.attestation().workflow();
  bool mark_released = wf.has_version() && wf.version().mark_as_released();
  auto digest = PushToControlPlane(*actions.cp_connection, rendered.bundle, wf.workflow_run_id(),
                                   mark_released, opts_.limits.Call());
  if (!digest) return base::Fail(base::Wrap("pushing to control plane", digest.error()));
  result.digest = *digest;
  result.ui_dashboard_url = after.ui_dashboard_url();
  result.status.attestation_view_url =
      BuildDashboardURL(after.ui_dashboard_url(), wf.organization(), "workflow-runs", *digest);
  log.Info("push completed");
  stored_ = result;
  stored_bundle_ = rendered.bundle;

  if (auto st = SaveBundle(rendered.bundle); !st)
    return base::Fail(base::Wrap("saving bundle", st.error()));
  if (auto st = built->store->Reset(opts_.limits.Step(), attestation_id); !st)
    TRY(ResetFailedAfterStore(st.error(), log));
  return result;
}

base::Status ValidatePolicyEnforcement(const AttestationStatusResult& status, bool bypass,
                                       const base::Logger& logger) {
  for (const auto& [_, evals] : status.policy_evaluations) {
    for (const auto& e : evals) {
      if (!e.gate) continue;
      bool violated = std::any_of(e.violations.begin(), e.violations.end(),
                                  [](const PolicyViolation& v) { return !v.suppress; });
      if (!violated) continue;
      if (!bypass) return base::Fail(frame::GateErr(e.name));
      logger.Warn(
          "Attention: You have opted to bypass the policy enforcement check and an operator has "
          "been notified of this exception.\nPlease make sure you are back on track with the "
          "policy evaluations and remove the --exception-bypass-policy-check as soon as possible.");
    }
  }
  return base::Ok();
}

std::string StripANSI(const std::string& text) {
  static const RE2 kAnsi(
      R"([\x1b\x{9b}][[\]()#;?]*(?:(?:(?:[a-zA-Z\d]*(?:;[a-zA-Z\d]*)*)?\x07)|(?:(?:\d{1,4}(?:;\d{0,4})*)?[\dA-PRZcf-ntqry=><~])))");
  std::string out = text;
  RE2::GlobalReplace(&out, kAnsi, "");
  return out;
}

bool IsUnimplementedAnywhere(const base::Error& err) {
  if (const base::RpcStatus* s = base::RpcStatusOf(err); s && s->code == 12) return true;
  for (const auto& c : err.Causes())
    if (IsUnimplementedAnywhere(c)) return true;
  return false;
}

namespace {

struct PushFlags {
  std::string key, bundle, signserver_ca, signserver_cert, signserver_pass;
  cli::StringList annotations;
  bool bypass = false, no_ci_report = false;
};

base::Status PushRun(const PushFlags& f, const GroupFlags& group) {
  const frame::ActionsOpts* opts = frame::GlobalActionOpts();
  if (!opts) return base::Fail("missing global action options");
  // An output format that cannot be printed is refused before anything is
  // stored: refusing it afterwards would lose a pushed attestation's result.
  if (opts->output_format != "json" && opts->output_format != "table")
    return base::Fail(frame::ErrFormatNotImplemented());
  auto info = frame::ExecutableInfo();
  if (!info) return base::Fail(base::Wrap("getting executable information", info.error()));
  const frame::Settings& s = frame::Settings::Global();
  auto action = NewAttestationPush(
      {.actions = opts,
       .key_path = f.key,
       .cli_version = info->version,
       .cli_digest = info->digest,
       .bundle_path = f.bundle,
       .cas_uri = s.GetString(frame::kKeyCASAPI),
       .cas_ca_path = s.GetString(frame::kKeyCASCA),
       .connection_insecure = frame::InsecureSetting(),
       .local_state_path = group.local_state_path,
       .sign_server = SignServerOpts{f.signserver_ca, f.signserver_cert, f.signserver_pass}});
  auto annotations = TRY(ExtractAnnotations(f.annotations));
  AttestationResult res;
  base::Status st = RunWithBackoffRetry(
      opts->logger,
      [&]() -> base::Status {
        res = TRY(action->Run(group.attestation_id, annotations, f.bypass));
        return base::Ok();
      },
      action->limits().Retry());
  if (!st) {
    if (base::Is(st.error(), ErrAttestationNotInitialized())) return st;
    if (IsUnimplementedAnywhere(st.error()))
      return base::Fail(
          "keyless signing not supported, please provide a private key reference with --key "
          "instead");
    return base::Fail(frame::GracefulErr(st.error()));
  }
  res.status.digest = res.digest;
  std::ostringstream table;
  if (auto t = AttestationStatusTableOutput(res.status, table, true); !t)
    return base::Fail(base::Wrap("failed to render output", t.error()));
  res.status.terminal_output = table.str();

  if (!f.no_ci_report && !res.status.dry_run) {
    auto runner = crafter::runners::DiscoverRunner(opts->auth_token_raw, opts->logger);
    if (runner) {
      if (auto r = runner->Report(StripANSI(*res.status.terminal_output),
                                  res.status.attestation_view_url);
          !r) {
        opts->logger.Warn("failed to write CI/CD platform report", {{"error", r.error()}});
      } else if (runner->ID() == workflowcontract::v1::CraftingSchema::Runner::GITHUB_ACTION) {
        opts->logger.Info("attestation report written to GitHub step summary");
      } else if (runner->ID() == workflowcontract::v1::CraftingSchema::Runner::GITLAB_PIPELINE) {
        opts->logger.Info(
            "attestation report written to quillbeam-attestation-report.txt artifact");
      }
    }
  }
  if (auto p = frame::EncodeOutput<AttestationStatusResult>(opts->output_format, res.status,
                                                            FullStatusTable);
      !p)
    return base::Fail(base::Wrap("failed to render output", p.error()));
  return ValidatePolicyEnforcement(res.status, f.bypass, opts->logger);
}

}  // namespace

std::unique_ptr<cli::Command> NewAttestationPushCmd(const SharedGroupFlags& group) {
  auto flags = std::make_shared<PushFlags>();
  PushFlags& f = *flags;
  auto cmd = cli::Command::New({
      .use = "push",
      .short_help = "generate and push the attestation to the control plane",
      .example =
          R"(  quillbeam attestation push --key <keypath> --token [quillbeam-token] --annotation key=value,key2=val2

  # sign the resulting attestation using a Sigstore key file; the passphrase is read from
  # standard input. QUILLBEAM_TOKEN can replace --token
  quillbeam attestation push --key cosign.key

  # take the private key from an environment variable
  quillbeam attestation push --key env://[ENV_VAR]

  # take the passphrase from QUILLBEAM_SIGNING_PASSWORD
  QUILLBEAM_SIGNING_PASSWORD=secret quillbeam attestation push --key cosign.key

  # give values for annotations defined in the contract
  quillbeam attestation push --annotation key=value --annotation key2=value2
  quillbeam attestation push --annotation key=value,key2=value2)",
      .run = [flags, group](cli::Command&, const cli::Args&) { return PushRun(*flags, *group); },
      .annotations = {{frame::kWithAPITokenAuth, "true"}, {frame::kSupportsFederatedAuth, "true"}},
  });
  cli::FlagSet& fl = cmd->Flags();
  fl.StringVar(&f.key, "key", "k", "",
               "reference to the private key that signs the attestation: a file path, "
               "file://PATH, http(s)://URL, env://VARIABLE (the variable holds the key) or "
               "signserver://HOST/WORKER; without it, keyless signing. KMS, Vault, Kubernetes, "
               "GitLab and PKCS #11 references are not supported");
  fl.StringListVar(&f.annotations, "annotation", "", {},
                   "additional annotation in the format of key=value");
  fl.StringVar(&f.bundle, "bundle", "", "", "output a Sigstore bundle to the provided path  ");
  FlagAttestationID(*cmd, *group);
  fl.StringVar(&f.signserver_ca, "signserver-ca-path", "", "",
               "custom CA to be used for SignServer TLS connection");
  fl.StringVar(&f.signserver_cert, "signserver-client-cert", "", "",
               "path to client certificate in PEM format for authenticated SignServer TLS "
               "connection");
  fl.StringVar(&f.signserver_pass, "signserver-client-pass", "", "",
               "certificate passphrase for authenticated SignServer TLS connection");
  fl.BoolVar(&f.bypass, "exception-bypass-policy-check", "", false,
             "do not fail this command on policy violations enforcement");
  fl.BoolVar(&f.no_ci_report, "deactivate-ci-report", "", false,
             "deactivate automatic attestation report to CI/CD platform");
  return cmd;
}

}  // namespace qb::attestation
