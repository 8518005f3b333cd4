// What every crafter holds: the caller's logger and the contract material it
// was built for. Crafters that store files also hold the CAS backend.
//
//   class ArtifactCrafter : public Craftable {
//     CrafterCommon common_;
//     api::CASBackend backend_;
//   };
#pragma once

#include "api/crafting_state.h"
#include "base/log.h"

namespace qb::materials {

struct CrafterCommon {
  base::Logger logger;
  api::ContractMaterial input;
};

}  // namespace qb::materials
