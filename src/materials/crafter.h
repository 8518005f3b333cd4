// What every material kind implements: a crafter built for one contract
// material turns the value the user gave (a file path, a registry reference
// or a plain text) into one attestation material record.
//
//   class JUnitXMLCrafter : public Craftable {
//    public:
//     base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;
//   };
//
// A crafter handed a value that is readable but not of its kind fails with
// kErrUnexpectedMaterialType wrapped around the cause, which is what kind
// detection (craft.h) reads as "try the next kind".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/casclient.h"
#include "api/crafting_state.h"
#include "base/error.h"
#include "oci/keychain.h"
#include "rego/value.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace sigstore {
struct TrustedRoot;
}

namespace qb::materials {

using MaterialKind = workflowcontract::v1::CraftingSchema_Material_MaterialType;
using api::ContractMaterial;
using api::CraftedMaterial;
// The cancellation context every crafter and the upload step are handed.
using Context = api::CallContext;

// The registry credential source of the container-image and Helm chart
// crafters; null means registries are reached anonymously.
using Keychain = oci::Keychain;

// "unexpected material type": crafters wrap it when the value is readable
// but not of their kind.
extern const base::Error kErrUnexpectedMaterialType;

// The platform's trusted root, asked for when a crafter first needs it; an
// error when it cannot be had (no connection, none configured).
using TrustedRootSource =
    std::function<base::Result<std::shared_ptr<const sigstore::TrustedRoot>>()>;

// Marks a failure after which kind detection tries no other kind: the value
// declared itself of this kind (a document whose envelope names it) or could
// not be made safe to store (its secret redaction failed). Any later kind,
// ARTIFACT at the latest, would store it exactly as written.
struct FinalKindFailure {};
inline base::Error FinalForKind(base::Error cause) {
  return base::Error::Tag(FinalKindFailure{}, std::move(cause));
}
inline bool IsFinalForKind(const base::Error& err) {
  return base::As<FinalKindFailure>(err) != nullptr;
}

// Options of the caller; an absent record means both false and no root.
struct CraftOptions {
  // Schema failures of the kinds that validate strictly become warnings.
  bool no_strict_validation = false;
  // AI coding sessions are stored without secret redaction.
  bool skip_secret_redaction = false;
  // Signed attestations added as materials are checked against it; null:
  // they are stored without that check.
  TrustedRootSource trusted_root;
};

struct CraftResult {
  CraftedMaterial material;
  // The bytes policies evaluate when they differ from the file at the path;
  // usually empty.
  std::string content;
  // The file as the crafter parsed it, when that is what policies evaluate
  // (no `content`): they take it instead of reading and parsing the file
  // again. Undefined for crafters that do not read the file as JSON.
  rego::Value document;
};

// Every crafter: built for one contract material, used once.
class Craftable {
 public:
  virtual ~Craftable() = default;
  virtual base::Result<CraftResult> Craft(const Context& ctx, std::string_view value) = 0;
};

}  // namespace qb::materials
