#include "materials/slsa/crafter.h"

#include "base/files.h"
#include "base/gotext.h"
#include "materials/upload.h"
#include "sigstore/bundle.h"
#include "sigstore/statement.h"

namespace qb::materials {

base::Result<std::unique_ptr<SLSAProvenanceCrafter>> NewSLSAProvenanceCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::SLSA_PROVENANCE) {
    return base::Fail("material type is not SLSA Provenance");
  }
  return std::make_unique<SLSAProvenanceCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> SLSAProvenanceCrafter::Craft(const Context& ctx, std::string_view path) {
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("artifact file cannot be read", bytes.error()));
  auto bundle = sigstore::ParseBundleJson(*bytes);
  if (!bundle) return base::Fail(base::Wrap("failed to unmarshal bundle", bundle.error()));
  // A bundle holding a message signature has no payload, which the
  // statement reader refuses below.
  const std::string& payload = bundle->dsse_envelope().payload();
  auto statement = sigstore::StatementFromJson(payload);
  if (!statement) {
    return base::Fail(base::Wrap("failed to unmarshal statement", statement.error()));
  }
  if (statement->predicatetype() != kSLSAProvenancePredicateV1) {
    return base::Failf("the provided predicate is not a valid SLSA Provenance: found={}",
                       base::Quote(statement->predicatetype()));
  }
  CraftResult res;
  res.material =
      TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), common_.logger));
  return res;
}

}  // namespace qb::materials
