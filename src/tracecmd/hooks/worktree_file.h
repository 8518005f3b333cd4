// Reading a work-tree file after an assistant changed it. The path comes
// from the assistant, so it may name a FIFO or a device: the file is opened
// without blocking, must be regular, and is read only up to 64 MiB.
//
//   auto text = TRY(ReadWorktreeFile(root / path));   // nullopt: no such file
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace qb::tracecmd::hooks {

inline constexpr int64_t kMaxEditedFile = int64_t{64} << 20;

// nullopt when the file does not exist; a failure for anything but a
// regular file of at most 64 MiB, or when it cannot be read.
base::Result<std::optional<std::string>> ReadWorktreeFile(const std::filesystem::path& path);

// The content git stores for a work-tree entry of a walk: a regular file's
// bytes, read as above, or a symbolic link's target text; what a link points
// to is never opened.
base::Result<std::optional<std::string>> ReadWorktreeEntry(const std::filesystem::path& path);

// True, after a warning, for a file name (as the ledger would key it) that
// is not valid UTF-8: the store's JSON would keep U+FFFD in place of its
// bytes, and git's name of the file would never meet the edit's.
bool SkipNameNotUtf8(const std::string& session_id, const std::string& file,
                     const base::Logger& log);

}  // namespace qb::tracecmd::hooks
