// What a hook tells the user when the trace store cannot be written (a
// read-only file system, a full disk, a folder it may not write): the
// lines of the session are then not recorded, so its commits get no
// trailer for them and pushes do not attest them. The first failure of a
// session says so on the terminal (through the assistant, and on standard
// error), once; the first write that succeeds again says which edits were
// lost meanwhile. What was said is remembered outside the store, in a
// folder of the user's own ($XDG_RUNTIME_DIR/quillbeam, else
// /tmp/quillbeam-<uid>).
//
//   auto st = store.RecordEdit(session_id, file, edit);
//   ReportStoreWrite(&provider, store, session_id, file, st, log);
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

// Whether a store operation failed for want of a store it may write:
// a read-only file system, no space or quota left, no permission.
bool IsStoreUnwritable(const base::Error& err);

// After a write of the session's lines of `file` to `store`: on a failure
// for want of a writable store, the notice of the session's first one; on
// success, what earlier failures lost, when there were any. Other failures
// are the caller's to log. `provider` may be null (standard error alone).
void ReportStoreWrite(trace::agent::Provider* provider, const trace::state::Store& store,
                      const std::string& session_id, const std::string& file,
                      const base::Status& result, const base::Logger& log);

// The folder that remembers the notices, made 0700 when missing; none when
// it cannot be made or is not the user's own.
std::optional<std::filesystem::path> StoreNoticeDir();

}  // namespace qb::tracecmd::hooks
