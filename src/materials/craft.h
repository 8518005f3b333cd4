// Crafting one material: a contract material (kind, name, flags,
// annotations) plus the value the user gave (a file path, a registry
// reference or a plain text) become one attestation material record.
//
//   auto res = TRY(qb::materials::Craft(ctx, contract_material, "./sbom.json", backend,
//                                       /*keychain=*/nullptr, logger, std::nullopt));
//   state.mutable_attestation()->mutable_materials()->insert({name, res.material});
//
// `Craft` validates the contract material, builds the crafter of its kind,
// runs it and finishes the record the same way for every kind (time, id,
// flags, contract annotations). Callers guessing a kind walk
// kMaterialKindDetectionOrder and stop on anything that is not a wrong-kind
// failure: base::Is(err, kErrUploadAndCraft) means the value was of the kind
// but could not be stored.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/casclient.h"
#include "api/crafting_state.h"
#include "base/error.h"
#include "base/log.h"
#include "oci/keychain.h"
#include "rego/value.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::materials {

using MaterialKind = workflowcontract::v1::CraftingSchema_Material_MaterialType;
using api::ContractMaterial;
using api::CraftedMaterial;
// The cancellation context every crafter and the upload step are handed.
using Context = api::CallContext;

// The registry credential source of the container-image and Helm chart
// crafters; null means registries are reached anonymously.
using Keychain = oci::Keychain;

// "unexpected material type": crafters wrap it when the value is readable
// but not of their kind.
extern const base::Error kErrUnexpectedMaterialType;

// Options of the caller; an absent record means both false.
struct CraftOptions {
  // Schema failures of the kinds that validate strictly become warnings.
  bool no_strict_validation = false;
  // AI coding sessions are stored without secret redaction.
  bool skip_secret_redaction = false;
};

struct CraftResult {
  CraftedMaterial material;
  // The bytes policies evaluate when they differ from the file at the path;
  // usually empty.
  std::string content;
  // The file as the crafter parsed it, when that is what policies evaluate
  // (no `content`): they take it instead of reading and parsing the file
  // again. Undefined for crafters that do not read the file as JSON.
  rego::Value document;
};

// Every crafter: built for one contract material, used once.
class Craftable {
 public:
  virtual ~Craftable() = default;
  virtual base::Result<CraftResult> Craft(const Context& ctx, std::string_view value) = 0;
};

// The kinds tried, in this order, when the user names none.
inline constexpr std::array<MaterialKind, 33> kMaterialKindDetectionOrder = {
    workflowcontract::v1::CraftingSchema::Material::OPENVEX,
    workflowcontract::v1::CraftingSchema::Material::SBOM_CYCLONEDX_JSON,
    workflowcontract::v1::CraftingSchema::Material::SBOM_SPDX_JSON,
    workflowcontract::v1::CraftingSchema::Material::CSAF_VEX,
    workflowcontract::v1::CraftingSchema::Material::CSAF_INFORMATIONAL_ADVISORY,
    workflowcontract::v1::CraftingSchema::Material::CSAF_SECURITY_ADVISORY,
    workflowcontract::v1::CraftingSchema::Material::CSAF_SECURITY_INCIDENT_RESPONSE,
    workflowcontract::v1::CraftingSchema::Material::GITLAB_SECURITY_REPORT,
    workflowcontract::v1::CraftingSchema::Material::GITLEAKS_JSON,
    workflowcontract::v1::CraftingSchema::Material::YELP_DETECT_SECRETS_BASELINE,
    workflowcontract::v1::CraftingSchema::Material::SYSINTERNALS_SIGCHECK,
    workflowcontract::v1::CraftingSchema::Material::OSSF_SCORECARD_JSON,
    workflowcontract::v1::CraftingSchema::Material::OPENAPI_SPEC,
    workflowcontract::v1::CraftingSchema::Material::ASYNCAPI_SPEC,
    workflowcontract::v1::CraftingSchema::Material::GRAPHQL_SPEC,
    workflowcontract::v1::CraftingSchema::Material::JUNIT_XML,
    workflowcontract::v1::CraftingSchema::Material::JACOCO_XML,
    workflowcontract::v1::CraftingSchema::Material::COBERTURA_XML,
    workflowcontract::v1::CraftingSchema::Material::PITEST_XML,
    workflowcontract::v1::CraftingSchema::Material::HELM_CHART,
    workflowcontract::v1::CraftingSchema::Material::SARIF,
    workflowcontract::v1::CraftingSchema::Material::BLACKDUCK_SCA_JSON,
    workflowcontract::v1::CraftingSchema::Material::TWISTCLI_SCAN_JSON,
    workflowcontract::v1::CraftingSchema::Material::ZAP_DAST_ZIP,
    workflowcontract::v1::CraftingSchema::Material::SLSA_PROVENANCE,
    workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_RUNNER_CONTEXT,
    workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_AI_AGENT_CONFIG,
    workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_AI_CODING_SESSION,
    workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_AI_SECURITY_CONTEXT,
    workflowcontract::v1::CraftingSchema::Material::ATTESTATION,
    workflowcontract::v1::CraftingSchema::Material::CONTAINER_IMAGE,
    workflowcontract::v1::CraftingSchema::Material::ARTIFACT,
    workflowcontract::v1::CraftingSchema::Material::STRING,
};

// Kinds whose archives the add command expands into one material per entry;
// for every other kind an archive is one file.
inline constexpr std::array<MaterialKind, 3> kArchiveExplodableKinds = {
    workflowcontract::v1::CraftingSchema::Material::SBOM_CYCLONEDX_JSON,
    workflowcontract::v1::CraftingSchema::Material::SBOM_SPDX_JSON,
    workflowcontract::v1::CraftingSchema::Material::SARIF,
};

bool IsArchiveExplodable(MaterialKind kind);

// The crafter of the contract material's kind, built with what that kind
// takes. Fails with "material of type \"KIND\" not supported yet" for a kind
// that has no crafter.
base::Result<std::unique_ptr<Craftable>> NewCrafter(const ContractMaterial& material,
                                                    const api::CASBackend& backend,
                                                    std::shared_ptr<const Keychain> keychain,
                                                    const base::Logger& logger,
                                                    const CraftOptions& options);

// Failures: "validating material: <rule violations>" (the ValidationError
// payload kept), the crafter's constructor error as it is, the guard above,
// or "crafting material: <cause>" with the cause testable through base::Is.
base::Result<CraftResult> Craft(const Context& ctx, const ContractMaterial& material,
                                std::string_view value, const api::CASBackend& backend,
                                std::shared_ptr<const Keychain> keychain,
                                const base::Logger& logger,
                                std::optional<CraftOptions> options = std::nullopt);

}  // namespace qb::materials
