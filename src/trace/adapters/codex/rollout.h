// Where Codex keeps a session's rollout and how it is copied into the trace
// store: found by name under the storage root's "sessions" then
// "archived_sessions", checked to lie inside them (links resolved) and to
// start with this session's header, then copied whole through a temporary
// file renamed into place.
//
//   auto folders = codex::StorageFolders(codex::CodexHome());
//   std::string path = TRY(codex::FindRollout(folders, id));
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace qb::trace::state {
class Store;
}

namespace qb::trace::adapters::codex {

inline constexpr size_t kMaxRolloutLine = 16777216;  // 16 MiB

// CODEX_HOME when set, else <home>/.codex; empty without a home folder.
std::string CodexHome();
std::vector<std::filesystem::path> StorageFolders(const std::filesystem::path& root);
bool InsideStorage(const std::filesystem::path& path,
                   const std::vector<std::filesystem::path>& folders);
// The first regular file named "*-<id>.jsonl" in a depth-first, name-ordered
// walk; empty when none.
base::Result<std::string> FindRollout(const std::vector<std::filesystem::path>& folders,
                                      const std::string& session_id);

base::Status CopyRollout(state::Store& store, const std::string& session_id,
                         const std::string& transcript_path);

}  // namespace qb::trace::adapters::codex
