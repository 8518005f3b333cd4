/*
 * Builds the shared error once, on first use, and returns it by reference.
 */
#include "crafter/state_manager.h"

namespace qb::crafter {

const base::Error& ErrStateNotLoaded() {
  static const base::Error err = base::Error::New("crafting state not loaded");
  return err;
}

}  // namespace qb::crafter
