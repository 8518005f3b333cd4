// SBOM_SPDX_JSON: an SPDX 2.1-2.3 JSON document, read (no schema), stored
// through the upload step, and recorded as an SBOM material naming its
// described package and the tools that created it.
//
//   auto c = TRY(NewSPDXJSONCrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "sbom.spdx.json"));
#pragma once

#include <memory>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class SPDXJSONCrafter : public Craftable {
 public:
  SPDXJSONCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not spdx json".
base::Result<std::unique_ptr<SPDXJSONCrafter>> NewSPDXJSONCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger);

}  // namespace qb::materials
