// ATTESTATION: a signed attestation of this system, given as a file holding
// a DSSE envelope or a Sigstore bundle, embedded as a material of another
// attestation. The envelope's payload must be an in-toto statement with the
// system's predicate type; signatures are not verified here. The file as
// given (envelope or bundle) is what is stored.
//
//   auto c = TRY(NewAttestationCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "attestation.bundle.json"));
#pragma once

#include <memory>
#include <string>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

// The predicate type of the system's own attestations.
extern const std::string kAttestationPredicateType;

class AttestationCrafter : public Craftable {
 public:
  AttestationCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not attestation".
base::Result<std::unique_ptr<AttestationCrafter>> NewAttestationCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
