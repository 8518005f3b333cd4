// CERTCC_DRANZER: a Dranzer report, or an archive of the reports of one run,
// accepted when at least one report is found; annotated with the tool, its
// version and the number of reports, and stored unchanged.
//
//   auto c = TRY(NewDranzerCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "dranzer-run.zip"));
#pragma once

#include <memory>
#include <string_view>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationDranzerReportsCount =
    "quillbeam.material.dranzer.reports.count";

class DranzerCrafter : public Craftable {
 public:
  DranzerCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// "material type is not a dranzer report" for another kind.
base::Result<std::unique_ptr<DranzerCrafter>> NewDranzerCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger);

}  // namespace qb::materials
