// What the backend's shared model adds to its generated code: the renewal
// interval of a periodicity, the conversion of material kinds to and from
// the workflow contract's, and the readers and checks of the resource
// documents (requirements and frameworks) that users write for apply.
//
//   auto every = platformapi::ParseNaturalInterval(pb::weekly);  // 7 * 24h
//   if (auto st = platformapi::ValidateFramework(&fw); !st) return Fail(st.error());
//
// The document functions take a pointer so that an absent document, like
// one without metadata or spec, reads as empty. Walks over section trees
// keep their own stack: a framework's nesting depth is the author's choice.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/shared_messages.pb.h"
#include "base/error.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::platformapi {

using ContractMaterialType = workflowcontract::v1::CraftingSchema_Material_MaterialType;
using SectionRef = const backend::v1::PlatformFramework_Spec_PlatformFrameworkSection*;
using RequirementRef = const backend::v1::PlatformFramework_Spec_RequirementReference*;

// The interval a periodicity stands for: hourly 1h, daily 24h, weekly 7
// days, biweekly 14, monthly 30, quarterly 90, yearly and annually 365
// (days of exactly 24 hours). Any other value fails with
// `unknown interval "<name>"`, the name being the number for an undeclared one.
base::Result<std::chrono::seconds> ParseNaturalInterval(backend::v1::PeriodicityValue v);

// A material kind converted by name; none where the other side has no kind
// of that name (UNKNOWN_KIND here, an undeclared number on either side).
std::optional<ContractMaterialType> MaterialTypeToContract(backend::v1::MaterialType v);
std::optional<backend::v1::MaterialType> MaterialTypeFromContract(ContractMaterialType v);

// The metadata annotations "quillbeamID" and "scope"; empty when absent.
std::string GetQuillbeamID(const backend::v1::PlatformFramework* fw);
std::string GetQuillbeamID(const backend::v1::PlatformRequirement* req);
std::string GetScope(const backend::v1::PlatformRequirement* req);

// Every section at any depth, depth-first in pre-order.
std::vector<SectionRef> GetFlattenedSections(const backend::v1::PlatformFramework* fw);
// The spec's own references, then those of GetAllRequirementReferencesFromSections.
std::vector<RequirementRef> GetAllRequirementReferences(const backend::v1::PlatformFramework* fw);
// Each section's references, then its sub-sections', in pre-order.
std::vector<RequirementRef> GetAllRequirementReferencesFromSections(
    const backend::v1::PlatformFramework* fw);

// The first section name seen twice anywhere in the tree:
// "duplicate section name found: <name>".
base::Status CheckForDuplicatedFrameworkSectionNames(const backend::v1::PlatformFramework* fw);
// The first reference text seen twice, at its second occurrence.
base::Status CheckForDuplicatedRequirements(const backend::v1::PlatformFramework* fw);
// Section names first; references only when the names are unique.
base::Status ValidateFramework(const backend::v1::PlatformFramework* fw);

}  // namespace qb::platformapi
