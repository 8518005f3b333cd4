// A session's spec folder in the repository (".quillbeam/specs/<session>"):
// the assistant writes one file per spec source into it, and every push reads
// all of it, in a fixed order and within a fixed limit.
//
//   TRY(spec::EnsureDir(root));                      // specs folder and its ".gitignore"
//   auto dir = spec::SessionDir(root, session_id);
//   auto read = TRY(spec::ReadAll(root, session_id, recorded, log));
//   for (const auto& note : read.notes) log.Warn(note);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "trace/spec/capture.h"

namespace qb::trace::state {
class Store;
}

namespace qb::trace::spec {

inline constexpr size_t kMaxCaptures = 25;
inline constexpr int64_t kMaxSource = 1 << 20;

std::filesystem::path SpecsDir(const std::filesystem::path& root);
std::filesystem::path SessionDir(const std::filesystem::path& root, std::string_view session_id);

// The specs folder (0755) and its ".gitignore" of "*" (0600, kept when present).
base::Status EnsureDir(const std::filesystem::path& root);

// Whether the session folder lists and holds a spec or companion file.
bool Exists(const std::filesystem::path& root, std::string_view session_id);

struct ReadResult {
  std::vector<Capture> captures;
  std::vector<std::string> notes;  // files not captured, and why
};

// Every capture of the session: recorded names first (in their recorded
// order), then older files before newer; at most 25. A spec whose `uri`
// names a file of the work tree carries that file's current content. The
// files of `kept` (what an earlier end of the session kept, see Keep) count
// as the spec folder's, whose own file of the same name replaces one.
base::Result<ReadResult> ReadAll(const std::filesystem::path& root, std::string_view session_id,
                                 const std::vector<std::string>& recorded,
                                 const base::Logger& log = base::Logger(),
                                 const std::filesystem::path& kept = {});

base::Status Remove(const std::filesystem::path& root, std::string_view session_id);

// Moves the files of the session's spec folder into the store's
// KeptSpecDir (made 0700, its file of the same name replaced) and removes
// the spec folder: a session that ends before it is pushed keeps its
// captures for the push. On failure the spec folder stays.
base::Status Keep(const std::filesystem::path& root, std::string_view session_id,
                  const state::Store& store);

// The specs folder, then ".quillbeam" when nothing else is left in it.
base::Status RemoveDir(const std::filesystem::path& root);

}  // namespace qb::trace::spec
