#include "materials/artifact/crafter.h"

#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<ArtifactCrafter>> NewArtifactCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::ARTIFACT) {
    return base::Fail("material type is not artifact");
  }
  return std::make_unique<ArtifactCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> ArtifactCrafter::Craft(const Context& ctx, std::string_view path) {
  CraftResult res;
  res.material =
      TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), common_.logger));
  return res;
}

}  // namespace qb::materials
