#include "crafter/crafter.h"

#include <google/protobuf/util/time_util.h>

#include <chrono>
#include <filesystem>

#include "crafter/env_resolve.h"
#include "crafter/git_head.h"
#include "crafter/runners/factory.h"
#include "frame/build_info.h"

namespace qb::crafter {
namespace {

namespace av = ::attestation::v1;

class NoEngineVerifier : public PolicyVerifier {
 public:
  explicit NoEngineVerifier(bool refuse) : refuse_(refuse) {}
  base::Result<std::vector<av::PolicyEvaluation>> VerifyMaterial(Deadline,
                                                                 const api::CraftedMaterial&,
                                                                 std::string_view,
                                                                 const std::optional<std::string>&,
                                                                 const rego::Value&) override {
    return Result();
  }
  base::Result<std::vector<av::PolicyEvaluation>> VerifyStatement(
      Deadline, const in_toto_attestation::v1::Statement&) override {
    return Result();
  }

 private:
  base::Result<std::vector<av::PolicyEvaluation>> Result() const {
    if (refuse_)
      return base::Fail("no policy engine available to evaluate the contract's policies");
    return std::vector<av::PolicyEvaluation>{};
  }
  bool refuse_;
};

class NoEngineFactory : public PolicyVerifierFactory {
 public:
  std::unique_ptr<PolicyVerifier> NewPolicyVerifier(const workflowcontract::v1::Policies* policies,
                                                    const AttestationClient&, const base::Logger&,
                                                    const PolicyVerifierOptions&) override {
    bool any =
        policies != nullptr && (!policies->materials().empty() || !policies->attestation().empty());
    return std::make_unique<NoEngineVerifier>(any);
  }
  std::unique_ptr<PolicyVerifier> NewPolicyGroupVerifier(
      const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment>& groups,
      const workflowcontract::v1::Policies*, const AttestationClient&, const base::Logger&,
      const PolicyVerifierOptions&) override {
    return std::make_unique<NoEngineVerifier>(!groups.empty());
  }
  void LogPolicyEvaluations(const std::vector<av::PolicyEvaluation>&,
                            const base::Logger&) override {}
};

}  // namespace

std::shared_ptr<PolicyVerifierFactory> NoPolicyEngine() {
  static const auto factory = std::make_shared<NoEngineFactory>();
  return factory;
}

const base::Error& ErrMaterialExists() {
  static const base::Error e = base::Error::New("material already exists in the attestation");
  return e;
}

std::string PullRequestAnnotationKey() {
  return std::string(frame::kProductDomain) + "/is-pull-request";
}

NewOpt WithLogger(base::Logger logger) {
  return [logger = std::move(logger)](Crafter& c) -> base::Status {
    c.logger_ = logger;
    return base::Ok();
  };
}

NewOpt WithAuthRawToken(std::string token) {
  return [token = std::move(token)](Crafter& c) -> base::Status {
    c.auth_raw_token_ = token;
    return base::Ok();
  };
}

NewOpt WithOCIAuth(std::string server, std::string username, std::string password) {
  return [=](Crafter& c) -> base::Status {
    auto creds = NewCredentialsFromRegistry(server, username, password);
    if (!creds) return base::Fail(base::Wrap("failed to load OCI credentials", creds.error()));
    c.oci_registry_auth_ = std::move(*creds);
    return base::Ok();
  };
}

NewOpt WithNoStrictValidation(bool on) {
  return [on](Crafter& c) -> base::Status {
    c.no_strict_validation_ = on;
    return base::Ok();
  };
}

NewOpt WithSkipSecretRedaction(bool on) {
  return [on](Crafter& c) -> base::Status {
    c.skip_secret_redaction_ = on;
    return base::Ok();
  };
}

NewOpt WithPolicyVerifierFactory(std::shared_ptr<PolicyVerifierFactory> factory) {
  return [factory = std::move(factory)](Crafter& c) -> base::Status {
    c.policies_ = factory ? factory : NoPolicyEngine();
    return base::Ok();
  };
}

NewOpt WithWorkingDir(std::string dir) {
  return [dir = std::move(dir)](Crafter& c) -> base::Status {
    c.working_dir_ = dir;
    return base::Ok();
  };
}

base::Result<std::unique_ptr<Crafter>> NewCrafter(std::shared_ptr<StateManager> state_manager,
                                                  AttestationClient att_client,
                                                  const std::vector<NewOpt>& opts) {
  std::unique_ptr<Crafter> c(new Crafter());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) c->working_dir_ = cwd.string();
  c->state_manager_ = std::move(state_manager);
  c->att_client_ = std::move(att_client);
  c->oci_registry_auth_ = nullptr;
  for (const auto& opt : opts) {
    if (auto st = opt(*c); !st) return base::Fail(st.error());
  }
  // The user's registry logins, unless WithOCIAuth named one registry.
  if (!c->oci_registry_auth_) c->oci_registry_auth_ = oci::DefaultKeychain(c->logger_);
  return c;
}

base::Result<av::CraftingState> InitialCraftingState(std::string_view working_dir,
                                                     const InitOpts& opts) {
  if (opts.wf_info == nullptr || opts.runner == nullptr ||
      (opts.schema_v1 == nullptr && opts.schema_v2 == nullptr)) {
    return base::Fail("required init options not provided");
  }
  const base::Logger logger = opts.logger.value_or(base::Logger());
  auto head = HeadForNewState(std::filesystem::path(working_dir), *opts.runner, logger);
  if (!head) return base::Fail(base::Wrap("getting git commit hash", head.error()));

  av::CraftingState state;
  if (opts.schema_v2 != nullptr) {
    *state.mutable_schema_v2() = *opts.schema_v2;
  } else {
    *state.mutable_input_schema() = *opts.schema_v1;
  }
  const runners::SupportedRunner& runner = *opts.runner;
  av::Attestation* att = state.mutable_attestation();
  auto now = std::chrono::system_clock::now();
  *att->mutable_initialized_at() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  *att->mutable_workflow() = *opts.wf_info;
  att->set_runner_type(runner.ID());
  att->set_runner_url(runner.RunURI());
  if (*head) *att->mutable_head() = std::move(**head);
  auto* signing = att->mutable_signing_options();
  if (opts.signing_options) {
    signing->set_timestamp_authority_url(opts.signing_options->timestamp_authority_url);
    signing->set_signing_ca(opts.signing_options->signing_ca_name);
  }
  auto* env = att->mutable_runner_environment();
  env->set_workflow_file_path(runner.WorkflowFilePath());
  env->set_environment(std::string(runners::String(runner.Environment())));
  env->set_authenticated(runner.IsAuthenticated());
  env->set_type(runner.ID());
  env->set_url(runner.RunURI());
  if (opts.auth != nullptr) *att->mutable_auth() = *opts.auth;
  for (const auto& h : opts.policies_allowed_hostnames) att->add_policies_allowed_hostnames(h);
  att->set_skip_runner_env_vars(opts.skip_runner_env_vars);
  for (const auto& v : opts.redacted_env_vars) att->add_redacted_env_vars(v);
  if (opts.cas_backend != nullptr) *att->mutable_cas_backend() = *opts.cas_backend;
  if (opts.pr_mode) (*att->mutable_annotations())[PullRequestAnnotationKey()] = "true";
  bool block = opts.block_on_policy_violation;
  if (!block) {
    const auto* policies = api::GetPolicies(&state);
    block = policies != nullptr && policies->has_gate() && policies->gate();
  }
  att->set_block_on_policy_violation(block);
  state.set_dry_run(opts.dry_run);
  state.set_ui_dashboard_url(opts.ui_dashboard_url);
  return state;
}

base::Status Crafter::Init(Deadline deadline, const InitOpts& opts) {
  if (opts.schema_v1 == nullptr && opts.schema_v2 == nullptr) return base::Fail("schema is nil");
  if (opts.wf_info == nullptr) return base::Fail("workflow metadata is nil");
  auto state = InitialCraftingState(working_dir_, opts);
  if (!state) return base::Fail(base::Wrap("initializing crafting state", state.error()));
  VersionedCraftingState versioned;
  versioned.crafting_state = std::move(*state);
  if (auto st = state_manager_->Write(deadline, opts.attestation_id, &versioned); !st) {
    return base::Fail(base::Wrap("failed to persist crafting state", st.error()));
  }
  logger_.Debug("created state file",
                {{"state", state_manager_->Info(deadline, opts.attestation_id)}});
  return LoadCraftingState(deadline, opts.attestation_id);
}

base::Status Crafter::LoadCraftingState(Deadline deadline, std::string_view key) {
  logger_.Debug("loading state", {{"state", state_manager_->Info(deadline, key)}});
  crafting_state_ = std::make_unique<VersionedCraftingState>();
  if (auto st = state_manager_->Read(deadline, key, crafting_state_.get()); !st) {
    return base::Fail(base::Wrap("failed to load crafting state", st.error()));
  }
  // A control-plane read may carry no state; the crafter still holds one.
  if (!crafting_state_->crafting_state) crafting_state_->crafting_state.emplace();
  runner_ = runners::NewRunner(State().attestation().runner_type(), auth_raw_token_, logger_);
  logger_.Debug("loaded state", {{"state", state_manager_->Info(deadline, key)}});
  return base::Ok();
}

base::Result<bool> Crafter::AlreadyInitialized(Deadline deadline, std::string_view key) {
  return state_manager_->Initialized(deadline, key);
}

base::Status Crafter::Reset(Deadline deadline, std::string_view key) {
  return state_manager_->Reset(deadline, key);
}

base::Status Crafter::ValidateAttestation() const {
  if (!Loaded()) return base::Fail(ErrStateNotLoaded());
  const av::CraftingState& state = *crafting_state_->get();
  return api::ValidateComplete(state, state.dry_run());
}

void Crafter::RegisterCollectors(std::vector<std::shared_ptr<Collector>> collectors) {
  collectors_ = std::move(collectors);
}

void Crafter::RunCollectors(Deadline deadline, std::string_view attestation_id,
                            const api::CASBackend& backend) {
  if (auto st = LoadCraftingState(deadline, attestation_id); !st) {
    logger_.Warn("failed to reload crafting state before running collectors",
                 {{"error", st.error()}});
    return;
  }
  for (const auto& collector : collectors_) {
    if (auto st = collector->Collect(deadline, *this, attestation_id, backend); !st) {
      logger_.Warn("collector failed", {{"error", st.error()}, {"collector", collector->ID()}});
    }
  }
  if (auto st = LoadCraftingState(deadline, attestation_id); !st) {
    logger_.Warn("failed to reload crafting state after running collectors",
                 {{"error", st.error()}});
  }
}

base::Status Crafter::ResolveEnvVars(Deadline deadline, std::string_view attestation_id) {
  return crafter::ResolveEnvVars({.state = crafting_state_.get(),
                                  .runner = runner_.get(),
                                  .store = state_manager_.get(),
                                  .logger = logger_,
                                  .deadline = deadline},
                                 attestation_id);
}

PolicyVerifierOptions Crafter::VerifierOptions() const {
  const av::Attestation& att = crafting_state_->get()->attestation();
  PolicyVerifierOptions o;
  o.allowed_hostnames.assign(att.policies_allowed_hostnames().begin(),
                             att.policies_allowed_hostnames().end());
  o.default_gate = att.block_on_policy_violation();
  const auto& wf = att.workflow();
  o.project_name = wf.project();
  o.project_version_name = wf.has_version() && !wf.version().version().empty()
                               ? wf.version().version()
                               : wf.project_version();
  return o;
}

}  // namespace qb::crafter
