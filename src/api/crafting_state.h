// Queries on the crafting state of an attestation: the common material
// annotation keys, a kind-independent view of a crafted material and its
// in-toto resource descriptor, the contract accessors (whichever contract
// version the run started with), the policy-gating queries, and the
// completeness check run before a push.
//
//   auto out = qb::api::NormalizedOutput(&material);            // name, digest, is_output, content
//   auto rd = qb::api::CraftingStateToIntotoDescriptor(material, key);
//   for (const auto& m : qb::api::GetMaterials(&state)) ...
//   if (auto st = qb::api::ValidateComplete(state, state.dry_run()); !st) return Fail(st.error());
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "intoto/v1/resource_descriptor.pb.h"

namespace qb::api {

// Common material annotation keys; the kind-specific ones belong to the crafters.
inline constexpr std::string_view kAnnotationMaterialType = "quillbeam.material.type";
inline constexpr std::string_view kAnnotationMaterialName = "quillbeam.material.name";
inline constexpr std::string_view kAnnotationMaterialSignature = "quillbeam.material.signature";
inline constexpr std::string_view kAnnotationMaterialSignatureDigest =
    "quillbeam.material.signature.digest";
inline constexpr std::string_view kAnnotationMaterialSignatureProvider =
    "quillbeam.material.signature.provider";
inline constexpr std::string_view kAnnotationMaterialCAS = "quillbeam.material.cas";
inline constexpr std::string_view kAnnotationMaterialInlineCAS = "quillbeam.material.cas.inline";
inline constexpr std::string_view kAnnotationContainerTag = "quillbeam.material.image.tag";
inline constexpr std::string_view kAnnotationContainerLatestTag =
    "quillbeam.material.image.is_latest_tag";
inline constexpr std::string_view kAnnotationSBOMMainComponentName =
    "quillbeam.material.sbom.main_component.name";
inline constexpr std::string_view kAnnotationSBOMMainComponentType =
    "quillbeam.material.sbom.main_component.type";
inline constexpr std::string_view kAnnotationSBOMMainComponentVersion =
    "quillbeam.material.sbom.main_component.version";
inline constexpr std::string_view kAnnotationMaterialRedacted = "quillbeam.material.redacted";
inline constexpr std::string_view kAnnotationRedactionCount = "quillbeam.material.redaction.count";
inline constexpr std::string_view kAnnotationRedactionRules = "quillbeam.material.redaction.rules";
inline constexpr std::string_view kAnnotationRedactionRuleset =
    "quillbeam.material.redaction.ruleset";
inline constexpr std::string_view kAnnotationRedactionSkipped =
    "quillbeam.material.redaction.skipped";

using CraftedMaterial = ::attestation::v1::Attestation::Material;
using ContractMaterial = workflowcontract::v1::CraftingSchema::Material;

// The kind-independent view of a crafted material.
struct NormalizedMaterialOutput {
  std::string name;    // file or image name; empty for a text material
  std::string digest;  // "sha256:<hex>" as stored
  bool is_output = false;
  std::string content;  // the bytes the state holds (text value, inline file)
};

// Fails with "material not provided" for null and "unknown material: <KIND>"
// when no member of the material's oneof is set. Without `with_content` the
// bytes are left out (for callers that read them from the material).
base::Result<NormalizedMaterialOutput> NormalizedOutput(const CraftedMaterial* material,
                                                        bool with_content = true);

// The in-toto descriptor of a material, with name, digest, content and the
// common annotations; `name` (or, when empty, the material's id) is the
// material name annotation. Without `with_content` the content is left out.
base::Result<qb::intoto::v1::ResourceDescriptor> CraftingStateToIntotoDescriptor(
    const CraftedMaterial& material, std::string_view name, bool with_content = true);

// Contract accessors; an absent state, contract or spec gives the empty result.
const google::protobuf::RepeatedPtrField<std::string>& GetEnvAllowList(
    const ::attestation::v1::CraftingState* state);
const google::protobuf::RepeatedPtrField<ContractMaterial>& GetMaterials(
    const ::attestation::v1::CraftingState* state);
const google::protobuf::RepeatedPtrField<workflowcontract::v1::Annotation>& GetAnnotations(
    const ::attestation::v1::CraftingState* state);
// Null when the contract has no policies block.
const workflowcontract::v1::Policies* GetPolicies(const ::attestation::v1::CraftingState* state);
const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment>&
GetPolicyGroups(const ::attestation::v1::CraftingState* state);

// "contract", "organization" or "" (the run does not block on violations).
std::string PolicyEnforcementSource(const ::attestation::v1::CraftingState* state);

// The contract's explicit gate opt-outs that have no effect because the run
// blocks on every violation, in contract order.
std::vector<std::string> IgnoredGateOptOuts(const ::attestation::v1::CraftingState* state);

// The schema rules (unless `dry_run`), then the presence of every required
// material and of one member of every group.
base::Status ValidateComplete(const ::attestation::v1::CraftingState& state, bool dry_run);

// "some materials have not been crafted yet: a, b" and "at least one material
// from group \"g\" is required: x, y", joined by "; ".
base::Status ValidateMaterialsPresence(
    const google::protobuf::RepeatedPtrField<ContractMaterial>& materials,
    const std::set<std::string>& crafted);

}  // namespace qb::api
