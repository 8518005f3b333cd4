// The provenance predicate v0.2 that every attestation statement carries:
// its records, in the key order and with the omission rules of the JSON that
// signers and policies see, and how a crafting state's attestation record
// becomes one.
//
//   auto pred = TRY(qb::crafter::PredicateFromAttestation(att, {.version = "1.2.3",
//                                                             .digest = "sha256:ab.."}));
//   nlohmann::ordered_json j = qb::crafter::ToJson(pred);
//
// Empty texts, zero, false, empty lists and maps and absent records are left
// out of the keys marked so; the others are always written.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "intoto/v1/resource_descriptor.pb.h"

namespace qb::crafter {

// The key of statement-level evaluations in "policyEvaluations".
inline constexpr std::string_view kPolicyEvaluationsAttestationKey = "QUILLBEAM.ATTESTATION";

// Product domain + "/attestation/v0.2".
std::string PredicateTypeV02();
// Product domain + "/workflowrun/v0.1".
std::string BuildTypeV02();
// Product domain + "/cli/" + version + "@" + digest (both may be empty).
std::string BuilderID(std::string_view cli_version, std::string_view cli_digest);

using PolicyViolationBlockingStrategy = std::string;
inline constexpr std::string_view kPolicyViolationBlockingStrategyEnforced = "ENFORCED";
inline constexpr std::string_view kPolicyViolationBlockingStrategyAdvisory = "ADVISORY";

// An in-toto resource descriptor in plain JSON ("download_location",
// "media_type"), every key left out when empty.
struct ResourceDescriptor {
  std::string name;
  std::string uri;
  std::map<std::string, std::string> digest;
  std::string content;  // raw bytes; written in standard base64
  std::string download_location;
  std::string media_type;
  nlohmann::ordered_json annotations = nlohmann::ordered_json::object();
};

struct Metadata {
  std::string name;
  std::string project;
  std::string project_version;
  bool project_version_prerelease = false;
  std::string team;
  std::string initialized_at;  // RFC 3339 text
  std::string finished_at;
  std::string workflow_run_id;
  std::string workflow_id;
  std::string workflow_name;
  std::string organization;
  std::string contract_name;
  std::string contract_version;
};

struct Auth {
  std::string id;
  std::string type;
  std::string name;
  std::string subject;
};

struct CASBackend {
  std::string cas_backend_id;
  std::string cas_backend_name;
  bool fallback = false;
};

struct PolicyViolation {
  std::string subject;
  std::string message;
  bool suppress = false;
};

struct PolicyEvaluation {
  std::string name;
  std::string material_name;
  std::string body;
  std::vector<std::string> sources;
  std::optional<ResourceDescriptor> policy_reference;
  std::string description;
  std::map<std::string, std::string> annotations;
  std::vector<PolicyViolation> violations;
  std::map<std::string, std::string> with;
  std::string type;
  bool skipped = false;
  std::vector<std::string> skip_reasons;
  std::optional<ResourceDescriptor> group_reference;
  std::vector<std::string> requirements;
  bool gate = false;
};

// A resource descriptor (keys promoted) plus the bundle's size in bytes.
struct PolicyEvaluationsRef {
  ResourceDescriptor descriptor;
  int64_t size = 0;
};

struct ProvenancePredicateV02 {
  Metadata metadata;
  std::string builder_id;
  std::string build_type;
  std::map<std::string, std::string> env;
  std::string runner_type;
  std::string runner_url;
  std::map<std::string, std::string> annotations;
  std::string runner_environment;
  bool runner_authenticated = false;
  std::string runner_workflow_file_path;
  std::optional<Auth> auth;
  std::optional<CASBackend> cas_backend;
  std::vector<ResourceDescriptor> materials;
  // Left out of the JSON when `policy_evaluations_ref` is set.
  std::map<std::string, std::vector<PolicyEvaluation>> policy_evaluations;
  std::optional<PolicyEvaluationsRef> policy_evaluations_ref;
  bool policy_has_violations = false;
  int64_t policy_evaluations_count = 0;
  int64_t policy_violations_count = 0;
  int64_t policy_skipped_count = 0;
  int64_t policy_passed_count = 0;
  int64_t policy_suppressed_count = 0;
  bool policy_has_gated_violations = false;
  bool policy_has_gates = false;
  PolicyViolationBlockingStrategy policy_check_blocking_strategy;
  bool policy_block_bypass_enabled = false;
  bool policy_att_blocked = false;
  std::string signing_ca;
  std::string signing_tsa;
};

nlohmann::ordered_json ToJson(const ResourceDescriptor& rd);
nlohmann::ordered_json ToJson(const PolicyEvaluation& ev);
nlohmann::ordered_json ToJson(const ProvenancePredicateV02& p);

// The builder facts the statement names: both empty at init, the running
// executable's at push ("sha256:" + hex).
struct BuilderInfo {
  std::string version;
  std::string digest;
};

// A material descriptor of the crafting state in the predicate's form.
// Fails when the annotations hold a value that is neither text nor boolean.
base::Result<ResourceDescriptor> DescriptorFromProto(const qb::intoto::v1::ResourceDescriptor& rd);

// The predicate of an attestation record; `ref` (when set) replaces the
// inline evaluations. Failures: "error normalizing material: ...",
// "rendering material: ...", "error rendering policy evaluations: ...".
base::Result<ProvenancePredicateV02> PredicateFromAttestation(
    const ::attestation::v1::Attestation& att, const BuilderInfo& builder,
    const std::optional<PolicyEvaluationsRef>& ref = std::nullopt);

// The material descriptors of the record in ascending key order; only the
// outputs with a digest when `outputs_only`.
base::Result<std::vector<ResourceDescriptor>> MaterialDescriptors(
    const ::attestation::v1::Attestation& att, bool outputs_only);

// Timestamp text of the predicate: RFC 3339, UTC, trimmed fraction; an
// absent timestamp is the epoch.
std::string TimestampText(const google::protobuf::Timestamp* ts);

}  // namespace qb::crafter
