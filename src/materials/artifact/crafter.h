// ARTIFACT: any file, stored as it is through the upload step.
//
//   auto c = TRY(NewArtifactCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "dist/app.tar.gz"));
#pragma once

#include <memory>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class ArtifactCrafter : public Craftable {
 public:
  ArtifactCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not artifact".
base::Result<std::unique_ptr<ArtifactCrafter>> NewArtifactCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger);

}  // namespace qb::materials
