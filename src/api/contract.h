// Hand-written checks of workflow contracts beside their declarative rules:
// the material-kind listing, unique material names, the policy-reference
// grammar, the DNS-1123 label check and the version-2 to version-1 step.
//
//   for (const auto& kind : qb::api::ListAvailableMaterialKind()) ...   // "ARTIFACT", ...
//   if (auto st = qb::api::ValidatePolicyAttachmentRef("my-org/my-policy"); !st) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::api {

// The names of every material kind but MATERIAL_TYPE_UNSPECIFIED, in byte order.
std::vector<std::string> ListAvailableMaterialKind();

// "material with name=<name> is duplicated" for the first repeated name.
base::Status ValidateUniqueMaterialName(const workflowcontract::v1::CraftingSchema& contract);
base::Status ValidateUniqueMaterialName(const workflowcontract::v1::CraftingSchemaV2& contract);

// Checks every policy reference of the contract, attestation attachments
// first: "invalid reference \"<ref>\": <cause>" for the first bad one.
base::Status ValidatePolicyAttachments(const workflowcontract::v1::CraftingSchema& contract);
base::Status ValidatePolicyAttachments(const workflowcontract::v1::CraftingSchemaV2& contract);

// The grammar of one policy or policy-group reference: file://, http(s)://
// with a file extension, or [quillbeam://][provider:][org/]name, each
// optionally pinned with "@sha256:<hex>" or "@sha512:<hex>".
base::Status ValidatePolicyAttachmentRef(std::string_view ref);

// The DNS-1123 label rule; its failure has one "\"<text>\": <complaint>\n"
// line per complaint.
base::Status ValidateIsDNS1123(std::string_view text);

// The content of a version-2 contract as a version-1 contract (a copy);
// nothing when the spec is absent.
std::optional<workflowcontract::v1::CraftingSchema> ToV1(
    const workflowcontract::v1::CraftingSchemaV2* contract);

}  // namespace qb::api
