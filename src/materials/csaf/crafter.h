// CSAF_VEX, CSAF_INFORMATIONAL_ADVISORY, CSAF_SECURITY_ADVISORY and
// CSAF_SECURITY_INCIDENT_RESPONSE: a CSAF JSON document whose category does
// not contradict the kind and that conforms to CSAF 2.1 or 2.0, stored
// through the upload step and annotated with its generator engine.
//
//   auto c = TRY(NewCSAFVEXCrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "advisory.json"));
#pragma once

#include <memory>
#include <string>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class CSAFCrafter : public Craftable {
 public:
  CSAFCrafter(CrafterCommon common, api::CASBackend backend, std::string category)
      : common_(std::move(common)), backend_(std::move(backend)), category_(std::move(category)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
  std::string category_;  // "csaf_vex", ...
};

// Each refuses another kind with "material type is not <KIND> format".
base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFVEXCrafter(const ContractMaterial& material,
                                                             const api::CASBackend& backend,
                                                             const base::Logger& logger);
base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFInformationalAdvisoryCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);
base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFSecurityAdvisoryCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);
base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFSecurityIncidentResponseCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
