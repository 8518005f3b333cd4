// The local crafting-state store: the whole state as Protocol Buffers JSON
// in one file at a path fixed when the store is built. The key of every
// call is ignored, so all attestations of one store share the file.
//
//   auto path = TRY(DefaultLocalStatePath());         // per-user folder, 0700
//   auto store = TRY(Filesystem::New(path));
//   TRY(store->Write(kNoDeadline, "", &state));        // atomic, mode 0600
//
// The file is replaced atomically (temporary file and rename), so a killed
// writer or a concurrent reader never sees half a state. A store remembers
// the content it last read or wrote; writing over content that another
// process changed since fails with the attestation-state conflict reason
// (the commands retry from a fresh read) instead of losing that change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "crafter/state_manager.h"

namespace qb::crafter {

inline constexpr std::string_view kDefaultStateFileName = "quillbeam-attestation.tmp.json";

// The largest state file a store reads; a larger one fails its read.
inline constexpr int64_t kMaxStateFileBytes = int64_t(256) << 20;

// The payload of "state not found: PATH", for callers that test the kind.
struct ErrNotFound {
  std::string path;
};
base::Error StateNotFoundErr(std::string path);

// "<temporary folder>/quillbeam-<uid>/quillbeam-attestation.tmp.json". The
// folder is created with mode 0700; one that is a symbolic link, belongs to
// another user or can be entered by others is refused.
base::Result<std::filesystem::path> DefaultLocalStatePath();

// The state file's text, none when it is missing. The file is opened
// without following a symbolic link, and refused unless it is a regular
// file of the caller's ("state file PATH belongs to another user").
base::Result<std::optional<std::string>> ReadStateFileText(const std::filesystem::path& path);

// The Protocol Buffers JSON form of the state file (two-space indentation),
// and its reader, which refuses keys the schema does not know.
base::Result<std::string> EncodeStateFile(const ::attestation::v1::CraftingState& state);
base::Status DecodeStateFile(std::string_view text, ::attestation::v1::CraftingState* state);

class Filesystem : public StateManager {
 public:
  // Fails with "state path cannot be empty".
  static base::Result<std::unique_ptr<Filesystem>> New(std::filesystem::path state_path);

  // "file://" followed by the path.
  std::string Info(Deadline deadline, std::string_view key) const override;
  // True when anything stands at the path.
  base::Result<bool> Initialized(Deadline deadline, std::string_view key) override;
  // Fills the crafting state; the base digest is left alone.
  base::Status Read(Deadline deadline, std::string_view key,
                    VersionedCraftingState* state) override;
  // Removes the file, under the lock writes take; a missing file is
  // ErrNotFound.
  base::Status Reset(Deadline deadline, std::string_view key) override;
  // The lock that writes and resets take, kept until the hold ends.
  base::Result<std::unique_ptr<StateHold>> Hold(Deadline deadline, std::string_view key) override;
  base::Status Write(Deadline deadline, std::string_view key,
                     VersionedCraftingState* state) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Filesystem(std::filesystem::path p) : path_(std::move(p)) {}

  std::filesystem::path path_;
  // SHA-256 of the content this store last read or wrote; unset until then.
  std::optional<std::string> seen_digest_;
  // Set while a Hold of this store keeps the lock.
  bool held_ = false;
};

}  // namespace qb::crafter
