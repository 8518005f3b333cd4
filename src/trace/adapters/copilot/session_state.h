// Where Copilot keeps a session's event log ("session-state/<id>/events.jsonl"
// under COPILOT_HOME or ~/.copilot) and how it is copied into the store:
// the log must resolve, links and all, strictly inside the session state,
// and start with this session's session.start event. The first copy fixes
// the storage root in the session record for every later process.
//
//   std::string root = copilot::SessionStateRootOf(store, id);
//   auto log = TRY(copilot::ResolveInsideRoot(path, root));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::state {
class Store;
}

namespace qb::trace::adapters::copilot {

inline constexpr size_t kMaxEventLine = 16777216;  // 16 MiB

// COPILOT_HOME when set, else <home>/.copilot; empty without a home folder.
std::string CopilotHome();
// The home's "session-state" (empty with no home).
std::string SessionStateRoot();
// The record's saved root when it has one, else SessionStateRoot().
std::string SessionStateRootOf(const state::Store& store, std::string_view session_id);
// Not empty, "." or "..", and its own last path element.
bool ValidSessionID(std::string_view id);

// Strictly below `root` (never the root itself), lexically.
bool Within(const std::filesystem::path& path, const std::filesystem::path& root);
// `path` with links resolved, when it lies strictly inside `root` before and
// after resolving; "copy Copilot session: transcript outside Copilot
// session storage", or the resolution failure; `missing` tells a path (or
// root) that does not exist.
base::Result<std::filesystem::path> ResolveInsideRoot(const std::filesystem::path& path,
                                                      const std::filesystem::path& root,
                                                      bool* missing = nullptr);

// The event log of a session: the given (absolute) transcript path or
// <root>/<id>/events.jsonl.
std::filesystem::path EventLogPath(const std::string& root, std::string_view session_id,
                                   const std::string& transcript_path);

// Whether `line` is the session.start event of `session_id`.
bool IsSessionStartOf(std::string_view line, std::string_view session_id);

base::Status CopyEventLog(state::Store& store, const std::string& session_id,
                          const std::string& transcript_path);

}  // namespace qb::trace::adapters::copilot
