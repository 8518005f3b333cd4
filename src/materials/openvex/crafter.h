// OPENVEX: an OpenVEX document with a non-empty "@id", stored through the
// upload step with no annotations of its own.
//
//   auto c = TRY(NewOpenVEXCrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "vex.json"));
#pragma once

#include <memory>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class OpenVEXCrafter : public Craftable {
 public:
  OpenVEXCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not OpenVEX format".
base::Result<std::unique_ptr<OpenVEXCrafter>> NewOpenVEXCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger);

}  // namespace qb::materials
