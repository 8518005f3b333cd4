// EVIDENCE: any file, stored through the upload step. When the file is an
// evidence envelope ({"quillbeam.material.evidence.id" or "id", "schema",
// "data"}), the identifier and schema become annotations of the material; a
// file that is not one is stored all the same.
//
//   auto c = TRY(NewEvidenceCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "evidence.json"));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "materials/crafter.h"
#include "materials/crafter_common.h"
#include "materials/evidence/envelope.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationEvidenceID = "quillbeam.material.evidence.id";
inline constexpr std::string_view kAnnotationEvidenceSchema = "quillbeam.material.evidence.schema";

class EvidenceCrafter : public Craftable {
 public:
  EvidenceCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  // Without an envelope read already, the file at `path` is read for it.
  void LiftAnnotations(const std::string& path,
                       std::optional<base::Result<EvidenceEnvelope>> envelope,
                       CraftedMaterial& material) const;
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not evidence".
base::Result<std::unique_ptr<EvidenceCrafter>> NewEvidenceCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger);

}  // namespace qb::materials
