// STRING: the value typed on the command line, recorded in the material with
// its SHA-256 digest; nothing is read or stored elsewhere.
//
//   auto c = TRY(NewStringCrafter(contract_material));
//   auto res = TRY(c->Craft(ctx, "v1.2.3"));   // res.material.string().value() == "v1.2.3"
#pragma once

#include <memory>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class StringCrafter : public Craftable {
 public:
  explicit StringCrafter(CrafterCommon common) : common_(std::move(common)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view value) override;

 private:
  CrafterCommon common_;
};

// Refuses another kind with "material type is not string".
base::Result<std::unique_ptr<StringCrafter>> NewStringCrafter(const ContractMaterial& material);

}  // namespace qb::materials
