// SBOM_CYCLONEDX_JSON: a CycloneDX JSON bill, checked for its identifying
// members and against the CycloneDX 1.6 schema, stored through the upload
// step, and recorded as an SBOM material naming its main component and the
// tools that generated it.
//
//   auto c = TRY(NewCyclonedxJSONCrafter(material, backend, logger,
//                                        {WithCycloneDXNoStrictValidation(true)}));
//   auto res = TRY(c->Craft(ctx, "sbom.cdx.json"));
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class CyclonedxJSONCrafter : public Craftable {
 public:
  CyclonedxJSONCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

  // When set, a schema failure is logged as a warning and crafting goes on.
  bool no_strict_validation = false;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

using CyclonedxOption = std::function<void(CyclonedxJSONCrafter&)>;
CyclonedxOption WithCycloneDXNoStrictValidation(bool no_strict);

// Refuses another kind with "material type is not cyclonedx json".
base::Result<std::unique_ptr<CyclonedxJSONCrafter>> NewCyclonedxJSONCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<CyclonedxOption>& options = {});

}  // namespace qb::materials
