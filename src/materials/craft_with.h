// Crafting one material with a given crafter, the way the dispatcher
// (craft.h) does for every kind: the contract material validated, the
// crafter built, run and the record finished. A kind's folder crafts through
// its own constructor this way, without linking the kind table.
//
//   auto res = TRY(CraftWith(ctx, material, path,
//                            [&] { return NewJUnitXMLCrafter(material, backend, logger); }));
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "materials/crafter.h"

namespace qb::materials {

// "validating material: <rule violations>", the ValidationError payload kept.
base::Status ValidateContractMaterial(const ContractMaterial& material);

// Runs the crafter on `value` and finishes the record the same way for every
// kind (time added, id, output, required flag, the contract's annotations
// over the crafter's); a failure becomes "crafting material: <cause>" with
// the cause testable through base::Is.
base::Result<CraftResult> CraftAndFinish(const Context& ctx, const ContractMaterial& material,
                                         Craftable& crafter, std::string_view value);

// The two above around the crafter `make` builds; its constructor's error
// is returned as it is.
template <class Make>
base::Result<CraftResult> CraftWith(const Context& ctx, const ContractMaterial& material,
                                    std::string_view value, Make&& make) {
  TRY(ValidateContractMaterial(material));
  auto crafter = TRY(std::forward<Make>(make)());
  return CraftAndFinish(ctx, material, *crafter, value);
}

}  // namespace qb::materials
