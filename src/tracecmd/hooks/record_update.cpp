#include "tracecmd/hooks/record_update.h"

namespace qb::tracecmd::hooks {

base::Result<bool> UpdateSessionRecord(
    const trace::state::Store& store, std::string_view session_id,
    const std::function<bool(trace::state::SessionRecord&)>& change) {
  bool wrote = false;
  // The first pass makes the change; every later pass reads what the last
  // writer left and redoes the change only when it went missing.
  for (int pass = 0; pass <= kRecordRedos + 1; ++pass) {
    auto loaded = store.LoadSessionRecord(session_id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded) return wrote;
    trace::state::SessionRecord r = std::move(**loaded);
    if (!change(r)) return wrote;
    if (pass == kRecordRedos + 1) return wrote;
    if (auto s = store.SaveSessionRecord(r); !s) return base::Fail(s.error());
    wrote = true;
  }
  return wrote;
}

}  // namespace qb::tracecmd::hooks
