// The crafter: owner of one attestation's crafting state while a pipeline
// builds it. Every step that changes the state (init, materials, archives,
// statement-level policy results) goes through it and is written back
// through the crafting-state store before the step returns.
//
//   auto c = TRY(NewCrafter(store, att_client, {WithLogger(log), WithAuthRawToken(tok)}));
//   TRY(c->Init(deadline, {.wf_info = &wf, .schema_v1 = &contract, .attestation_id = id,
//                          .runner = runner.get()}));
//   auto m = TRY(c->AddMaterialContractFree(deadline, id, "ARTIFACT", "bin", "./app", backend,
//   {}));
//
// No state survives in memory from one command to the next: each command
// builds a crafter and loads the state by the attestation identifier.
//
// Policy evaluation goes through the `PolicyVerifierFactory` seam below; the
// default factory evaluates nothing and refuses contracts that attach
// policies, so a missing engine is never mistaken for a passing one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/call_channel.h"
#include "api/casclient.h"
#include "api/crafting_state.h"
#include "base/error.h"
#include "base/log.h"
#include "crafter/registry_credentials.h"
#include "crafter/runners/runner.h"
#include "crafter/state_manager.h"
#include "in_toto_attestation/v1/statement.pb.h"
#include "materials/archive/archive_reader.h"
#include "materials/craft.h"

namespace qb::policies {
// Runtime policy inputs of the attestation commands; only handed through.
struct RuntimeInputs;
}  // namespace qb::policies

namespace qb::crafter {

class Crafter;

// The control plane's attestation service, handed to every policy verifier;
// may be null (no connection).
using AttestationClient = std::shared_ptr<const api::CallChannel>;

// Policy evaluation phase of statement-level policies.
enum class EvalPhase : int { kNone = 0, kInit = 1, kPush = 2 };

// "material already exists in the attestation".
const base::Error& ErrMaterialExists();

// Marks a failure that came out of a policy verifier (its text unchanged).
struct PolicyFailure {};

// --- Policy verifier seam -------------------------------------------------

struct PolicyVerifierOptions {
  std::vector<std::string> allowed_hostnames;
  bool default_gate = false;
  EvalPhase eval_phase = EvalPhase::kNone;
  std::string project_name;
  std::string project_version_name;
  std::shared_ptr<const policies::RuntimeInputs> runtime_inputs;  // may be null
};

class PolicyVerifier {
 public:
  virtual ~PolicyVerifier() = default;
  // `path`: the material's local file or value; `content`: the bytes to
  // evaluate instead, when crafting produced them; `document`: the content
  // as crafting already parsed it (undefined when it did not).
  virtual base::Result<std::vector<::attestation::v1::PolicyEvaluation>> VerifyMaterial(
      Deadline deadline, const api::CraftedMaterial& material, std::string_view path,
      const std::optional<std::string>& content, const rego::Value& document) = 0;
  virtual base::Result<std::vector<::attestation::v1::PolicyEvaluation>> VerifyStatement(
      Deadline deadline, const in_toto_attestation::v1::Statement& statement) = 0;
};

class PolicyVerifierFactory {
 public:
  virtual ~PolicyVerifierFactory() = default;
  // The verifier of the contract's own policies (`policies` may be null).
  virtual std::unique_ptr<PolicyVerifier> NewPolicyVerifier(
      const workflowcontract::v1::Policies* policies, const AttestationClient& client,
      const base::Logger& logger, const PolicyVerifierOptions& options) = 0;
  // The verifier of the contract's policy groups, on top of a policy
  // verifier built with `options`.
  virtual std::unique_ptr<PolicyVerifier> NewPolicyGroupVerifier(
      const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment>& groups,
      const workflowcontract::v1::Policies* policies, const AttestationClient& client,
      const base::Logger& logger, const PolicyVerifierOptions& options) = 0;
  // Logs skipped evaluations and those with violations.
  virtual void LogPolicyEvaluations(const std::vector<::attestation::v1::PolicyEvaluation>& evals,
                                    const base::Logger& logger) = 0;
};

// Evaluates nothing; fails ("no policy engine available to evaluate the
// contract's policies") when the contract attaches any policy or group.
std::shared_ptr<PolicyVerifierFactory> NoPolicyEngine();

// --- Collectors -----------------------------------------------------------

class Collector {
 public:
  virtual ~Collector() = default;
  // Adds what it gathers through the crafter's own operations.
  virtual base::Status Collect(Deadline deadline, Crafter& crafter, std::string_view attestation_id,
                               const api::CASBackend& backend) = 0;
  virtual std::string ID() const = 0;
};

// --- Options --------------------------------------------------------------

using NewOpt = std::function<base::Status(Crafter&)>;
NewOpt WithLogger(base::Logger logger);
NewOpt WithAuthRawToken(std::string token);
// "failed to load OCI credentials: ..." when they cannot be built.
NewOpt WithOCIAuth(std::string server, std::string username, std::string password);
NewOpt WithNoStrictValidation(bool on);
NewOpt WithSkipSecretRedaction(bool on);
NewOpt WithPolicyVerifierFactory(std::shared_ptr<PolicyVerifierFactory> factory);
// The working folder, instead of the process's (tests, and callers that
// attest another folder).
NewOpt WithWorkingDir(std::string dir);

struct AddOptions {
  bool replace = false;
  std::shared_ptr<const policies::RuntimeInputs> runtime_inputs;
  bool record_source_archive = false;
  // The material's parsed document is left for the process exit to reclaim
  // (for commands that exit once the material is added).
  bool keep_document_until_exit = false;
};
using AddOpt = std::function<void(AddOptions&)>;
AddOpt WithReplace(bool replace);
AddOpt WithRuntimeInputs(std::shared_ptr<const policies::RuntimeInputs> inputs);
AddOpt WithSourceArchiveEvidence();
AddOpt WithDocumentKeptUntilExit();

// Annotation name to value, given at run time.
using RuntimeAnnotations = std::map<std::string, std::string>;

struct SigningOpts {
  std::string timestamp_authority_url;
  std::string signing_ca_name;
};

// Pointers are borrowed for the call; absent ones are null.
struct InitOpts {
  const ::attestation::v1::WorkflowMetadata* wf_info = nullptr;
  const workflowcontract::v1::CraftingSchema* schema_v1 = nullptr;
  const workflowcontract::v1::CraftingSchemaV2* schema_v2 = nullptr;  // wins over schema_v1
  bool dry_run = false;
  std::string attestation_id;
  const runners::SupportedRunner* runner = nullptr;
  bool block_on_policy_violation = false;
  std::optional<SigningOpts> signing_options;
  const ::attestation::v1::Attestation::Auth* auth = nullptr;
  std::vector<std::string> policies_allowed_hostnames;
  bool skip_runner_env_vars = false;
  std::vector<std::string> redacted_env_vars;
  const ::attestation::v1::Attestation::CASBackend* cas_backend = nullptr;
  std::string ui_dashboard_url;
  std::optional<base::Logger> logger;
  bool pr_mode = false;
};

// The annotation set in pull-request mode, with the value "true".
std::string PullRequestAnnotationKey();

// The initial crafting state of Init (no store involved). Fails with
// "required init options not provided" or "getting git commit hash: ...".
base::Result<::attestation::v1::CraftingState> InitialCraftingState(std::string_view working_dir,
                                                                    const InitOpts& opts);

class Crafter {
 public:
  // --- lifecycle ---
  // "schema is nil", "workflow metadata is nil", "initializing crafting
  // state: ...", "failed to persist crafting state: ...", or LoadCraftingState's.
  base::Status Init(Deadline deadline, const InitOpts& opts);
  // Replaces the state with an empty one before reading: after a failed
  // read the crafter holds an empty state. "failed to load crafting state: ...".
  base::Status LoadCraftingState(Deadline deadline, std::string_view key);
  base::Result<bool> AlreadyInitialized(Deadline deadline, std::string_view key);
  // Removes the stored state; memory is left as it is.
  base::Status Reset(Deadline deadline, std::string_view key);
  // ErrStateNotLoaded, or the completeness check of the state.
  base::Status ValidateAttestation() const;

  void RegisterCollectors(std::vector<std::shared_ptr<Collector>> collectors);
  // Never fails: every failure ends in a warning.
  void RunCollectors(Deadline deadline, std::string_view attestation_id,
                     const api::CASBackend& backend);

  // The run's environment variables into the state, written through the
  // store (ErrStateNotLoaded without a state).
  base::Status ResolveEnvVars(Deadline deadline, std::string_view attestation_id);

  // --- materials ---
  base::Result<api::CraftedMaterial> AddMaterialFromContract(
      Deadline deadline, std::string_view attestation_id, std::string_view name,
      std::string_view value, const api::CASBackend& backend, const RuntimeAnnotations& annotations,
      const std::vector<AddOpt>& opts = {});
  base::Result<api::CraftedMaterial> AddMaterialContractFree(
      Deadline deadline, std::string_view attestation_id, std::string_view kind,
      std::string_view name, std::string_view value, const api::CASBackend& backend,
      const RuntimeAnnotations& annotations, const std::vector<AddOpt>& opts = {});
  base::Result<api::CraftedMaterial> AddMaterialContactFreeWithAutoDetectedKind(
      Deadline deadline, std::string_view attestation_id, std::string_view name,
      std::string_view value, const api::CASBackend& backend, const RuntimeAnnotations& annotations,
      const std::vector<AddOpt>& opts = {});
  bool IsMaterialInContract(std::string_view name) const;

  // Every entry of the archive as a material of `kind`, all or none; the
  // archive's own evidence (WithSourceArchiveEvidence) is not in the list.
  base::Result<std::vector<api::CraftedMaterial>> AddMaterialsFromArchive(
      Deadline deadline, std::string_view attestation_id, std::string_view kind,
      std::string_view material_name, const std::string& archive_path, materials::Format format,
      const api::CASBackend& backend, const RuntimeAnnotations& annotations,
      materials::Limits limits, const std::vector<AddOpt>& opts = {});

  // --- statement-level policies ---
  // Merges the statement's new evaluations into the state and writes it.
  base::Status EvaluateAttestationPolicies(Deadline deadline, std::string_view attestation_id,
                                           const in_toto_attestation::v1::Statement& statement,
                                           EvalPhase phase);

  // --- accessors ---
  const base::Logger& logger() const { return logger_; }
  const std::string& auth_raw_token() const { return auth_raw_token_; }
  // Null until Init or LoadCraftingState.
  VersionedCraftingState* crafting_state() { return crafting_state_.get(); }
  const VersionedCraftingState* crafting_state() const { return crafting_state_.get(); }
  // Null before a state was loaded.
  const runners::SupportedRunner* runner() const { return runner_.get(); }
  const std::string& WorkingDir() const { return working_dir_; }
  std::shared_ptr<const CredentialSource> oci_registry_auth() const { return oci_registry_auth_; }

 private:
  friend base::Result<std::unique_ptr<Crafter>> NewCrafter(std::shared_ptr<StateManager>,
                                                           AttestationClient,
                                                           const std::vector<NewOpt>&);
  friend NewOpt WithLogger(base::Logger);
  friend NewOpt WithAuthRawToken(std::string);
  friend NewOpt WithOCIAuth(std::string, std::string, std::string);
  friend NewOpt WithNoStrictValidation(bool);
  friend NewOpt WithSkipSecretRedaction(bool);
  friend NewOpt WithPolicyVerifierFactory(std::shared_ptr<PolicyVerifierFactory>);
  friend NewOpt WithWorkingDir(std::string);

  Crafter() = default;

  base::Result<api::CraftedMaterial> AddMaterial(Deadline deadline, std::string_view attestation_id,
                                                 const api::ContractMaterial& material,
                                                 std::string_view value,
                                                 const api::CASBackend& backend,
                                                 const RuntimeAnnotations& annotations,
                                                 const std::vector<AddOpt>& opts);
  // Changes the state in memory only.
  base::Result<api::CraftedMaterial> StageMaterial(Deadline deadline,
                                                   const api::ContractMaterial& material,
                                                   std::string_view value,
                                                   const api::CASBackend& backend,
                                                   const RuntimeAnnotations& annotations,
                                                   const AddOptions& opts);
  PolicyVerifierOptions VerifierOptions() const;
  ::attestation::v1::CraftingState& State() { return *crafting_state_->get(); }
  bool Loaded() const { return crafting_state_ && crafting_state_->get() != nullptr; }

  base::Logger logger_;
  std::string auth_raw_token_;
  std::unique_ptr<VersionedCraftingState> crafting_state_;
  std::unique_ptr<runners::SupportedRunner> runner_;
  std::string working_dir_;
  std::shared_ptr<StateManager> state_manager_;
  std::shared_ptr<const CredentialSource> oci_registry_auth_;
  AttestationClient att_client_;
  bool no_strict_validation_ = false;
  bool skip_secret_redaction_ = false;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::shared_ptr<PolicyVerifierFactory> policies_ = NoPolicyEngine();
};

// Runs the options in order; the first failure is returned as it is.
base::Result<std::unique_ptr<Crafter>> NewCrafter(std::shared_ptr<StateManager> state_manager,
                                                  AttestationClient att_client,
                                                  const std::vector<NewOpt>& opts = {});

}  // namespace qb::crafter
