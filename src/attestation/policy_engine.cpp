// Included before anything opens namespace qb::attestation (see deps.h).
#include "policies/verifier/groups.h"
#include "policies/verifier/verifier.h"

#include "attestation/policy_engine.h"

namespace qb::attestation {

namespace {

namespace pol = qb::policies;

pol::Context ContextFor(crafter::Deadline deadline) {
  pol::Context ctx = pol::Context::Background();
  if (deadline == crafter::kNoDeadline) return ctx;
  return ctx.WithTimeout(std::chrono::duration_cast<pol::Context::Clock::duration>(
      deadline - std::chrono::system_clock::now()));
}

std::vector<pol::PolicyVerifierOption> OptionsFor(const crafter::PolicyVerifierOptions& o) {
  std::vector<pol::PolicyVerifierOption> out;
  out.push_back(pol::WithAllowedHostnames(o.allowed_hostnames));
  out.push_back(pol::WithDefaultGate(o.default_gate));
  out.push_back(pol::WithEvalPhase(static_cast<pol::EvalPhase>(static_cast<int>(o.eval_phase))));
  out.push_back(pol::WithProjectContext(o.project_name, o.project_version_name));
  if (o.runtime_inputs) out.push_back(pol::WithRuntimeInputs(o.runtime_inputs));
  return out;
}

class Verifier : public crafter::PolicyVerifier {
 public:
  Verifier(const workflowcontract::v1::Policies* policies, const crafter::AttestationClient& client,
           const base::Logger& logger, const crafter::PolicyVerifierOptions& options)
      : inner_(
            std::make_unique<pol::PolicyVerifier>(policies, client, logger, OptionsFor(options))) {}

  // A group verifier evaluates on top of its own policy verifier.
  Verifier(
      const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment>& groups,
      const workflowcontract::v1::Policies* policies, const crafter::AttestationClient& client,
      const base::Logger& logger, const crafter::PolicyVerifierOptions& options)
      : Verifier(policies, client, logger, options) {
    group_ = std::make_unique<pol::PolicyGroupVerifier>();
    group_->groups = &groups;
    group_->logger = logger;
    group_->client = client;
    group_->verifier = inner_.get();
  }

  base::Result<std::vector<::attestation::v1::PolicyEvaluation>> VerifyMaterial(
      crafter::Deadline deadline, const api::CraftedMaterial& material, std::string_view path,
      const std::optional<std::string>& content, const rego::Value& document) override {
    pol::Context ctx = ContextFor(deadline);
    std::string p(path);
    std::string_view sanitized = content ? std::string_view(*content) : std::string_view();
    if (group_) return group_->VerifyMaterial(ctx, material, p, sanitized, document);
    return inner_->VerifyMaterial(ctx, material, p, sanitized, document);
  }

  base::Result<std::vector<::attestation::v1::PolicyEvaluation>> VerifyStatement(
      crafter::Deadline deadline, const in_toto_attestation::v1::Statement& statement) override {
    pol::Context ctx = ContextFor(deadline);
    if (group_) return group_->VerifyStatement(ctx, statement);
    return inner_->VerifyStatement(ctx, statement);
  }

 private:
  std::unique_ptr<pol::PolicyVerifier> inner_;
  std::unique_ptr<pol::PolicyGroupVerifier> group_;
};

class Factory : public crafter::PolicyVerifierFactory {
 public:
  std::unique_ptr<crafter::PolicyVerifier> NewPolicyVerifier(
      const workflowcontract::v1::Policies* policies, const crafter::AttestationClient& client,
      const base::Logger& logger, const crafter::PolicyVerifierOptions& options) override {
    return std::make_unique<Verifier>(policies, client, logger, options);
  }
  std::unique_ptr<crafter::PolicyVerifier> NewPolicyGroupVerifier(
      const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment>& groups,
      const workflowcontract::v1::Policies* policies, const crafter::AttestationClient& client,
      const base::Logger& logger, const crafter::PolicyVerifierOptions& options) override {
    return std::make_unique<Verifier>(groups, policies, client, logger, options);
  }
  void LogPolicyEvaluations(const std::vector<::attestation::v1::PolicyEvaluation>& evals,
                            const base::Logger& logger) override {
    pol::LogPolicyEvaluations(evals, logger);
  }
};

}  // namespace

std::shared_ptr<crafter::PolicyVerifierFactory> PolicyEngine() {
  static auto f = std::make_shared<Factory>();
  return f;
}

}  // namespace qb::attestation
