// Fuzzes the policy input of a material: the first byte picks the material
// kind, the rest is its inline content. Whatever the content, the input is
// built or refused with an error, what is built reads back as one JSON
// value, as the Rego engine reads it, and the value read straight from the
// content is that same value (or the same error).
#include <cstddef>
#include <cstdint>
#include <string>

#include "policies/verifier/input.h"
#include "rego/json.h"

namespace wc = workflowcontract::v1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const wc::CraftingSchema::Material::MaterialType kKinds[] = {
      wc::CraftingSchema::Material::EVIDENCE,
      wc::CraftingSchema::Material::ARTIFACT,
      wc::CraftingSchema::Material::ATTESTATION,
      wc::CraftingSchema::Material::SBOM_CYCLONEDX_JSON,
      wc::CraftingSchema::Material::SARIF,
      wc::CraftingSchema::Material::GITLEAKS_JSON,
      // Tool reports converted by their readers.
      wc::CraftingSchema::Material::JACOCO_XML,
      wc::CraftingSchema::Material::COBERTURA_XML,
      wc::CraftingSchema::Material::PITEST_XML,
      wc::CraftingSchema::Material::TRUFFLEHOG_JSON,
      wc::CraftingSchema::Material::SYSINTERNALS_SIGCHECK,
      wc::CraftingSchema::Material::SYSINTERNALS_ACCESSCHK,
      // YAML documents and archives read into their JSON.
      wc::CraftingSchema::Material::OPENAPI_SPEC,
      wc::CraftingSchema::Material::ZAP_DAST_ZIP,
      wc::CraftingSchema::Material::HELM_CHART,
  };
  qb::api::CraftedMaterial m;
  m.set_id("fuzz");
  m.set_material_type(kKinds[data[0] % std::size(kKinds)]);
  m.mutable_artifact()->set_name("fuzz.json");
  m.mutable_artifact()->set_digest("sha256:00");
  m.mutable_artifact()->set_content(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  m.set_inline_cas(true);
  auto input = qb::policies::GetEvaluableContent(m, "", "");
  auto value = qb::policies::GetEvaluableValue(m, "", "");
  if (input.has_value() != value.has_value()) __builtin_trap();
  if (!input) {
    if (input.error().Message() != value.error().Message()) __builtin_trap();
    return 0;
  }
  auto read = rego::ParseJson(*input, /*allow_trailing=*/true);
  if (!read || *read != *value) __builtin_trap();
  return 0;
}
