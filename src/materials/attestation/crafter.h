// ATTESTATION: a signed attestation of this system, given as a file holding
// a DSSE envelope or a Sigstore bundle, embedded as a material of another
// attestation. The envelope's payload must be an in-toto statement with the
// system's predicate type. A bundle must hold together: its certificate
// parses and its signature is that certificate's. Whether it also chains to
// the platform's trusted root is recorded in annotations, not required, as
// attestations of other systems are added on purpose. The file as given
// (envelope or bundle) is what is stored.
//
//   auto c = TRY(NewAttestationCrafter(contract_material, backend, logger, trusted_root));
//   auto res = TRY(c->Craft(ctx, "attestation.bundle.json"));
//   res.material.annotations().at(kAnnotationAttestationTrustedRoot)   // "verified", ...
#pragma once

#include <memory>
#include <string>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

// The predicate type of the system's own attestations.
extern const std::string kAttestationPredicateType;

// "verified" when the bundle's signature is its own certificate's, "not
// checked" when the file names no certificate (an envelope, a key-signed
// bundle).
inline constexpr const char* kAnnotationAttestationSignature =
    "quillbeam.material.attestation.signature";
// "verified" when the bundle verifies against the platform's trusted root,
// "not verified" when it does not, "not checked" when there was no root or
// no certificate to check.
inline constexpr const char* kAnnotationAttestationTrustedRoot =
    "quillbeam.material.attestation.trusted-root";

class AttestationCrafter : public Craftable {
 public:
  AttestationCrafter(CrafterCommon common, api::CASBackend backend,
                     TrustedRootSource trusted_root = nullptr)
      : common_(std::move(common)),
        backend_(std::move(backend)),
        trusted_root_(std::move(trusted_root)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
  TrustedRootSource trusted_root_;
};

// Refuses another kind with "material type is not attestation".
base::Result<std::unique_ptr<AttestationCrafter>> NewAttestationCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    TrustedRootSource trusted_root = nullptr);

}  // namespace qb::materials
