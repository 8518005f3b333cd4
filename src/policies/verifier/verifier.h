// Evaluates the policies a contract attaches to one crafted material or to
// the attestation's statement, and turns the engines' answers into the
// crafting state's evaluation records (violations, skips, gates).
//
//   PolicyVerifier v(&contract.policies(), client, logger,
//                    {WithDefaultGate(true), WithEvalPhase(EvalPhase::kPush)});
//   auto evals = TRY(v.VerifyMaterial(ctx, material, "./sbom.json", ""));
//   LogPolicyEvaluations(evals, logger);
//
// Every failure is tagged with PolicyError (base::As<PolicyError>(err)), so a
// caller can tell a failed evaluation from a failed crafting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/crafting_state.h"
#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "base/log.h"
#include "in_toto_attestation/v1/statement.pb.h"
#include "policies/engine/engine.h"
#include "policies/verifier/arguments.h"
#include "policies/verifier/input.h"
#include "policies/verifier/loaders.h"
#include "policies/verifier/scripts.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::policies {

// The marker of every failure that leaves a verifier.
struct PolicyError {};
base::Error MakePolicyError(const base::Error& cause);

// The annotation of the evidence that records a policy input's file
// (`attestation add --policy-input-from-file`); its value names the input.
inline constexpr std::string_view kAnnotationPolicyInput = "quillbeam.material.policy_input";

// Whether a material is such evidence: the input of policies, never their
// subject, so no material policy or group selects it (a prefix such as
// "sbom-" would otherwise pick "sbom-app-banned", a CSV, for an SBOM policy).
bool CarriesPolicyInput(const api::CraftedMaterial& material);

enum class EvalPhase : int { kNone = 0, kInit = 1, kPush = 2 };

struct PolicyVerifierOptions {
  std::optional<std::vector<std::string>> allowed_hostnames;
  bool default_gate = false;
  bool include_raw_data = false;
  bool enable_print = false;
  engine::ControlPlaneConnection grpc_conn;
  EvalPhase eval_phase = EvalPhase::kNone;
  int max_concurrency = 0;  // below 1: DefaultConcurrency()
  std::shared_ptr<PolicyCache> policy_cache;
  std::string project_name;
  std::string project_version_name;
  std::shared_ptr<const RuntimeInputs> runtime_inputs;
  std::chrono::nanoseconds execution_timeout{0};  // below 1: 60 s
  bool public_targets_only = false;
  // Bounds of policy and script downloads.
  FetchLimits fetch_limits;
};

using PolicyVerifierOption = std::function<void(PolicyVerifierOptions&)>;
PolicyVerifierOption WithAllowedHostnames(std::vector<std::string> hosts);
PolicyVerifierOption WithDefaultGate(bool on);
PolicyVerifierOption WithIncludeRawData(bool on);
PolicyVerifierOption WithEnablePrint(bool on);
PolicyVerifierOption WithGRPCConn(engine::ControlPlaneConnection conn);
PolicyVerifierOption WithEvalPhase(EvalPhase phase);
PolicyVerifierOption WithProjectContext(std::string name, std::string version);
PolicyVerifierOption WithRuntimeInputs(std::shared_ptr<const RuntimeInputs> inputs);

// The processors the process may use (base::UsableProcessors), computed once.
int DefaultConcurrency();

struct EvalOptions {
  std::string material_name;
  MaterialKind kind = workflowcontract::v1::CraftingSchema::Material::MATERIAL_TYPE_UNSPECIFIED;
  const StringMap* bindings = nullptr;
  const RuntimeInputs* runtime_inputs = nullptr;
  ScopeTracker* tracker = nullptr;
};

using PolicyEvaluation = ::attestation::v1::PolicyEvaluation;

// The reference of an evaluation to the policy or group it came from.
void SetReference(PolicyEvaluation::Reference* ref, const std::string& name,
                  const PolicyDescriptor& d);

// The evaluations of parallel tasks in task order, without the empty slots
// of the tasks that produced none.
std::vector<PolicyEvaluation> TakeEvaluations(std::vector<std::optional<PolicyEvaluation>>& slots);

class PolicyVerifier {
 public:
  // `policies` may be null (no attachments); it must outlive the verifier.
  PolicyVerifier(const workflowcontract::v1::Policies* policies, AttestationClient client,
                 base::Logger logger, const std::vector<PolicyVerifierOption>& options = {});

  base::Result<std::vector<PolicyEvaluation>> VerifyMaterial(const Context& ctx,
                                                             const api::CraftedMaterial& material,
                                                             const std::string& path,
                                                             std::string_view sanitized,
                                                             const rego::Value& document = {});
  base::Result<std::vector<PolicyEvaluation>> VerifyStatement(
      const Context& ctx, const in_toto_attestation::v1::Statement& statement);

  // Shared with the group verifier.
  base::Result<LoadedPolicy> LoadPolicySpec(const Context& ctx,
                                            const workflowcontract::v1::PolicyAttachment& att);
  base::Result<std::optional<PolicyEvaluation>> EvaluatePolicyAttachment(
      const Context& ctx, const workflowcontract::v1::PolicyAttachment& att,
      const engine::Input& input, const EvalOptions& opts);

  const PolicyVerifierOptions& options() const { return opts_; }
  const HttpClient* http_client() const { return &http_; }
  const base::Logger& logger() const { return logger_; }

  // Runs fn(i) for i in [0, n) on at most `limit` threads; the first failure
  // cancels `ctx` for the others and is returned once all have ended. A
  // call that failed for want of the memory Rego evaluations share
  // (rego::MemoryShortage) is made again alone, after the others.
  static base::Status RunTasks(const Context& ctx, size_t n, int limit,
                               const std::function<base::Status(const Context&, size_t)>& fn);

 private:
  base::Result<std::unique_ptr<Loader>> GetLoader(
      const workflowcontract::v1::PolicyAttachment& att);
  base::Result<engine::EvaluationResult> ExecuteScript(const Context& ctx,
                                                       const engine::Policy& script,
                                                       const engine::Input& input,
                                                       const StringMap& args);
  base::Result<std::vector<const workflowcontract::v1::PolicyAttachment*>>
  RequiredPoliciesForMaterial(const Context& ctx, const api::CraftedMaterial& material);
  base::Result<std::vector<PolicyEvaluation>> EvaluateAll(
      const Context& ctx, const std::vector<const workflowcontract::v1::PolicyAttachment*>& atts,
      const engine::Input& input, const EvalOptions& opts);

  const workflowcontract::v1::Policies* policies_;
  AttestationClient client_;
  base::Logger logger_;
  PolicyVerifierOptions opts_;
  HttpClient http_;
};

// The material kinds a policy is written for (legacy type, or the non-zero
// kinds of its entries, repeats kept).
std::vector<MaterialKind> GetPolicyTypes(const workflowcontract::v1::Policy& policy);

// Debug lines for skipped evaluations and those with violations.
void LogPolicyEvaluations(const std::vector<PolicyEvaluation>& evals, const base::Logger& logger);

// The product built-ins a Rego failure reports as undefined, in order.
std::vector<std::string> UndefinedQuillbeamBuiltins(const std::string& text);

}  // namespace qb::policies
