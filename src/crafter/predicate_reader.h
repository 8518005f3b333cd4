// Reading back a provenance predicate v0.2 from a stored statement: the
// predicate decoded from JSON, each material descriptor normalised from its
// annotations, and the policy status, recounted for predicates written
// before the skipped and passed counts existed.
//
//   auto pred = TRY(PredicateFromJson(statement["predicate"]));
//   for (const NormalizedMaterial& m : GetMaterials(pred)) use(m.name, m.hash);
//   auto [status, changed] = Enforced(GetPolicyEvaluationStatus(pred));
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "crafter/predicate.h"

namespace qb::crafter {

// The keys the renderer writes; unknown keys are ignored. Evaluations under
// the older key "policy_evaluations" land in `legacy_policy_evaluations`.
struct ReadPredicate {
  ProvenancePredicateV02 predicate;
  std::map<std::string, std::vector<PolicyEvaluation>> legacy_policy_evaluations;
};
base::Result<ReadPredicate> PredicateFromJson(const nlohmann::ordered_json& json);

struct MaterialHash {
  std::string algorithm;  // "sha256"
  std::string hex;
};

struct SourceComponent {
  std::string type;
  std::string name;
  std::string version;
};

struct NormalizedMaterial {
  std::string name;
  std::string type;
  std::string filename;
  std::string value;
  std::optional<MaterialHash> hash;
  std::string tag;
  bool uploaded_to_cas = false;
  bool embedded_inline = false;
  std::map<std::string, std::string> annotations;
  std::optional<SourceComponent> referenced_source_component;
};

// Fails with "material type not found", "material name not found",
// "material content not found" or "material digest not found".
base::Result<NormalizedMaterial> NormalizeMaterial(const ResourceDescriptor& rd);

// The materials that normalise, in order; the others are left out.
std::vector<NormalizedMaterial> GetMaterials(const ReadPredicate& p);

struct PolicyEvaluationStatus {
  PolicyViolationBlockingStrategy strategy;
  bool bypassed = false;
  bool blocked = false;
  bool has_violations = false;
  bool has_gated_violations = false;
  bool has_gates = false;
  int64_t evaluations_count = 0;
  int64_t violations_count = 0;
  int64_t skipped_count = 0;
  int64_t passed_count = 0;
  int64_t suppressed_count = 0;
};

PolicyEvaluationStatus GetPolicyEvaluationStatus(const ReadPredicate& p);

// A copy with the strategy "ENFORCED" and gates on, and whether that
// changed anything; none or an already enforced status comes back as it is.
std::pair<std::optional<PolicyEvaluationStatus>, bool> Enforced(
    const std::optional<PolicyEvaluationStatus>& status);

// The size of the policy-evaluations bundle; 0 when absent or negative.
int64_t GetSizeBytes(const std::optional<PolicyEvaluationsRef>& ref);

// An annotation value as text: booleans "true"/"false", numbers in their
// shortest form ("1.234567e+06"), objects and lists as JSON, else empty.
std::string AnnotationText(const nlohmann::ordered_json& value);

}  // namespace qb::crafter
