// A crafting-state store in memory for the crafter's tests: it counts
// writes and can be told to fail them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "crafter/state_manager.h"

namespace qb::crafter {

class MemoryStore : public StateManager {
 public:
  std::string Info(Deadline, std::string_view) const override { return "memory://"; }
  base::Result<bool> Initialized(Deadline, std::string_view) override { return stored.has_value(); }
  base::Status Read(Deadline, std::string_view, VersionedCraftingState* s) override {
    if (!stored) return base::Fail("state not found");
    s->crafting_state = *stored;
    return base::Ok();
  }
  base::Status Reset(Deadline, std::string_view) override {
    stored.reset();
    return base::Ok();
  }
  base::Status Write(Deadline, std::string_view, VersionedCraftingState* s) override {
    if (fail_writes) return base::Fail("disk full");
    ++writes;
    stored = *s->get();
    return base::Ok();
  }
  std::optional<::attestation::v1::CraftingState> stored;
  int writes = 0;
  bool fail_writes = false;
};

}  // namespace qb::crafter
