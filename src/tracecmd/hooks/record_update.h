// A change to a session record that survives concurrent hooks. Hooks of one
// session run as separate processes and rewrite a record whole, so a writer
// that read the record before another one saved it drops that one's change.
// Each change here is made under an exclusive lock on the trace folder, and
// re-checked on a fresh read after the write and redone
// when another writer dropped it (at most three times), so no checkout or
// flag is lost to a parallel hook.
//
//   auto done = UpdateSessionRecord(store, sid, [&](SessionRecord& r) {
//     if (r.active) return false;   // nothing to change
//     r.active = true;
//     return true;
//   });
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

// Applies `change` (which answers whether it changed the record) to the
// stored record; no record: nothing is written and the answer is false.
// Load and save failures are returned as the store gives them.
base::Result<bool> UpdateSessionRecord(
    const trace::state::Store& store, std::string_view session_id,
    const std::function<bool(trace::state::SessionRecord&)>& change);

inline constexpr int kRecordRedos = 3;

}  // namespace qb::tracecmd::hooks
