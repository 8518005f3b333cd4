// Statement-level policy results: each evaluation replaces the earlier one
// of the same policy run with the same arguments; material results stay.
#include "crafter/crafter.h"

namespace qb::crafter {
namespace {

namespace av = ::attestation::v1;

bool SameReference(const av::PolicyEvaluation& a, const av::PolicyEvaluation& b) {
  // A reference on one side only is already a difference. When both have one, its name, digest,
  // URI and organisation must all agree.
  if (a.has_policy_reference() != b.has_policy_reference()) return false;
  if (!a.has_policy_reference()) return true;
  const auto& x = a.policy_reference();
  const auto& y = b.policy_reference();
  return x.name() == y.name() && x.digest() == y.digest() && x.uri() == y.uri() &&
         x.org_name() == y.org_name();
}

bool Matches(const av::PolicyEvaluation& a, const av::PolicyEvaluation& b) {
  // With the sizes equal, looking up the keys of `a` in `b` is enough: {x: 1} against {x: 1, y: 2}
  // already stops here.
  if (!SameReference(a, b) || a.with().size() != b.with().size()) return false;
  for (const auto& [k, v] : a.with()) {
    auto it = b.with().find(k);
    if (it == b.with().end() || it->second != v) return false;
  }
  return true;
}

bool MatchesAny(const std::vector<av::PolicyEvaluation>& list, const av::PolicyEvaluation& ev) {
  for (const auto& e : list) {
    if (Matches(e, ev)) return true;
  }
  return false;
}

}  // namespace

base::Status Crafter::EvaluateAttestationPolicies(
    Deadline deadline, std::string_view attestation_id,
    const in_toto_attestation::v1::Statement& statement, EvalPhase phase) {
  if (!Loaded()) {
    return base::Fail(base::Wrap("evaluating policies in statement", ErrStateNotLoaded()));
  }
  PolicyVerifierOptions opts = VerifierOptions();
  opts.eval_phase = phase;
  const auto* policies = api::GetPolicies(crafting_state_->get());

  auto verifier = policies_->NewPolicyVerifier(policies, att_client_, logger_, opts);
  auto direct = verifier->VerifyStatement(deadline, statement);
  if (!direct) {
    // The tag marks the failure as coming from the policy run, apart from an unloaded state or a
    // failed write, which are returned without it.
    return base::Fail(base::Wrap("evaluating policies in statement",
                                 base::Error::Tag(PolicyFailure{}, direct.error())));
  }
  auto groups = policies_->NewPolicyGroupVerifier(api::GetPolicyGroups(crafting_state_->get()),
                                                  policies, att_client_, logger_, opts);
  auto grouped = groups->VerifyStatement(deadline, statement);
  if (!grouped) {
    return base::Fail(base::Wrap("evaluating policy groups in statement",
                                 base::Error::Tag(PolicyFailure{}, grouped.error())));
  }

  std::vector<av::PolicyEvaluation> merged;
  // Direct results go in first, so when a group ran the same policy with the same arguments, the
  // direct result is kept. The record is touched only after both verifiers have succeeded.
  for (const auto* fresh : {&*direct, &*grouped}) {
    for (const auto& ev : *fresh) {
      if (!MatchesAny(merged, ev)) merged.push_back(ev);
    }
  }
  av::Attestation* att = State().mutable_attestation();
  for (const auto& ev : att->policy_evaluations()) {
    // Results with a material name are always carried over. A statement-level one survives only if
    // nothing gathered so far matches it, for example when its policy is no longer run.
    if (!ev.material_name().empty() || !MatchesAny(merged, ev)) merged.push_back(ev);
  }
  // Cleared only now because the loop above was still reading this list; `merged` holds copies.
  att->clear_policy_evaluations();
  for (auto& ev : merged) *att->add_policy_evaluations() = std::move(ev);

  if (auto st = state_manager_->Write(deadline, attestation_id, crafting_state_.get()); !st) {
    return base::Fail(base::Wrap("failed to persist crafting state", st.error()));
  }
  return base::Ok();
}

}  // namespace qb::crafter
