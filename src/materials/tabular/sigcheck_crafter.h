// SYSINTERNALS_SIGCHECK: a comma- or tab-separated table (Sigcheck's CSV
// output, usually UTF-16) with at least the columns "Path" and "Verified",
// stored byte for byte as given.
//
//   auto c = TRY(NewSigcheckCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "sigcheck.csv"));
#pragma once

#include <memory>
#include <string_view>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class SigcheckCrafter : public Craftable {
 public:
  SigcheckCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not a sigcheck report".
base::Result<std::unique_ptr<SigcheckCrafter>> NewSigcheckCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger);

// The crafter's check of a report's bytes.
base::Status CheckSigcheckReport(std::string_view bytes, const base::Logger& logger);

}  // namespace qb::materials
