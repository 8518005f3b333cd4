// JUNIT_XML: JUnit XML results (one file, a zip or a gzip-compressed tar of
// XML files), checked to hold at least one suite and stored as they are.
//
//   auto c = TRY(NewJUnitXMLCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "report.xml"));
#pragma once

#include <memory>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class JUnitXMLCrafter : public Craftable {
 public:
  JUnitXMLCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not JUnit XML".
base::Result<std::unique_ptr<JUnitXMLCrafter>> NewJUnitXMLCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger);

}  // namespace qb::materials
