// Who owns a trace run: the "run-active" marker holds the owner's process
// identifier and start time, so a second run beside a live one is refused
// before it touches anything, while the marker of a run that died (or an
// empty one) is taken over.
//
//   if (auto pid = run::LiveRunOwner(store)) return Failf("... (process {})", *pid);
//   TRY(run::MarkRunOwner(store));
#pragma once

#include <optional>

#include "base/error.h"
#include "trace/state/store.h"

namespace qb::tracecmd::run {

// The live process that owns the store's run, other than this one.
std::optional<int> LiveRunOwner(const trace::state::Store& store);

// Writes the marker with this process as its owner.
base::Status MarkRunOwner(const trace::state::Store& store);

// The start time of a process in clock ticks since boot; none when it is
// gone or unreadable.
std::optional<unsigned long long> ProcessStartTime(int pid);

}  // namespace qb::tracecmd::run
