// Crafting one material: a contract material (kind, name, flags,
// annotations) plus the value the user gave (a file path, a registry
// reference or a plain text) become one attestation material record.
//
//   auto res = TRY(qb::materials::Craft(ctx, contract_material, "./sbom.json", backend,
//                                       /*keychain=*/nullptr, logger, std::nullopt));
//   state.mutable_attestation()->mutable_materials()->insert({name, res.material});
//
// `Craft` validates the contract material, builds the crafter of its kind,
// runs it and finishes the record the same way for every kind (time, id,
// flags, contract annotations). Callers guessing a kind walk
// MaterialKindDetectionOrder() and stop on anything that is not a wrong-kind
// failure: base::Is(err, kErrUploadAndCraft) means the value was of the kind
// but could not be stored.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "api/casclient.h"
#include "base/error.h"
#include "base/log.h"
#include "materials/crafter.h"

namespace qb::materials {

// "PATH is not a regular file": the value names a FIFO, a socket or a
// device, which no kind reads; detection stops there.
extern const base::Error kErrNotRegularFile;

// The kinds tried, in this order, when the user names none: the rows of
// the kind table that detection tries (kinds.h).
std::span<const MaterialKind> MaterialKindDetectionOrder();

// Kinds whose archives the add command expands into one material per entry;
// for every other kind an archive is one file.
bool IsArchiveExplodable(MaterialKind kind);

// The crafter of the contract material's kind, built with what that kind
// takes. Fails with "material of type \"KIND\" not supported yet" for a kind
// that has no crafter.
base::Result<std::unique_ptr<Craftable>> NewCrafter(const ContractMaterial& material,
                                                    const api::CASBackend& backend,
                                                    std::shared_ptr<const Keychain> keychain,
                                                    const base::Logger& logger,
                                                    const CraftOptions& options);

// Failures: "validating material: <rule violations>" (the ValidationError
// payload kept), the crafter's constructor error as it is, the guard above,
// "PATH is not a regular file" (kErrNotRegularFile), "PATH holds N, more
// than the M a KIND material may hold" (the kind's bound of kinds.h), or
// "crafting material: <cause>" with the cause testable through base::Is.
base::Result<CraftResult> Craft(const Context& ctx, const ContractMaterial& material,
                                std::string_view value, const api::CASBackend& backend,
                                std::shared_ptr<const Keychain> keychain,
                                const base::Logger& logger,
                                std::optional<CraftOptions> options = std::nullopt);

}  // namespace qb::materials
