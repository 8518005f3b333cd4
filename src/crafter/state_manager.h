// Where a crafting state lives between the commands of one attestation:
// the interface of the stores and the versioned state they fill.
//
//   VersionedCraftingState vs;
//   TRY(store.Read(deadline, attestation_id, &vs));   // state and base digest
//   vs.crafting_state->mutable_attestation()->...;
//   TRY(store.Write(deadline, attestation_id, &vs));  // may take a new digest
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "crafter/runners/runner.h"

namespace qb::crafter {

using runners::Deadline;
using runners::kNoDeadline;

// The crafting state plus the digest of its stored copy as the store last
// read or wrote it (the control-plane store sends it back as the base of
// its next save).
struct VersionedCraftingState {
  // Absent only after a control-plane read that carried no state.
  std::optional<::attestation::v1::CraftingState> crafting_state =
      ::attestation::v1::CraftingState();
  std::string update_check_sum;

  // The state, or null when absent.
  const ::attestation::v1::CraftingState* get() const {
    return crafting_state ? &*crafting_state : nullptr;
  }
  ::attestation::v1::CraftingState* get() { return crafting_state ? &*crafting_state : nullptr; }
};

// "crafting state not loaded": every crafter operation that needs a state.
const base::Error& ErrStateNotLoaded();

// What Hold gives: the state stays the holder's until this is destroyed.
class StateHold {
 public:
  virtual ~StateHold() = default;
};

// A crafting-state store. `key` is the attestation identifier; a store may
// ignore it. Calls that reach the network honour `deadline`.
class StateManager {
 public:
  virtual ~StateManager() = default;

  // Keeps every other process's writes and resets of the state waiting
  // until the hold ends, for a command that reads the state, acts on what
  // it read and then removes it (a push); waits while another holds it.
  // This store's own calls go on under the hold. A store that cannot hold
  // its state gives a hold that holds nothing.
  virtual base::Result<std::unique_ptr<StateHold>> Hold(Deadline deadline, std::string_view key) {
    (void)deadline;
    (void)key;
    return std::make_unique<StateHold>();
  }

  // Where the state lives, for log lines.
  virtual std::string Info(Deadline deadline, std::string_view key) const = 0;
  virtual base::Result<bool> Initialized(Deadline deadline, std::string_view key) = 0;
  // Fills `state` (its crafting state and its base digest).
  virtual base::Status Read(Deadline deadline, std::string_view key,
                            VersionedCraftingState* state) = 0;
  virtual base::Status Reset(Deadline deadline, std::string_view key) = 0;
  // Stores the crafting state of `state`; may replace its base digest.
  virtual base::Status Write(Deadline deadline, std::string_view key,
                             VersionedCraftingState* state) = 0;
};

}  // namespace qb::crafter
