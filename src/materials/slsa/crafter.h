// SLSA_PROVENANCE: a Sigstore bundle (protobuf JSON, unknown members
// refused) whose DSSE payload is an in-toto Statement v1 with the SLSA
// Provenance v1 predicate type; the bundle is stored as read.
//
//   auto c = TRY(NewSLSAProvenanceCrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "provenance.sigstore.json"));
#pragma once

#include <memory>
#include <string_view>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

inline constexpr std::string_view kSLSAProvenancePredicateV1 = "https://slsa.dev/provenance/v1";

class SLSAProvenanceCrafter : public Craftable {
 public:
  SLSAProvenanceCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not SLSA Provenance".
base::Result<std::unique_ptr<SLSAProvenanceCrafter>> NewSLSAProvenanceCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
