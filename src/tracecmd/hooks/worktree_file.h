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

namespace qb::tracecmd::hooks {

inline constexpr int64_t kMaxEditedFile = int64_t{64} << 20;

// nullopt when the file does not exist; a failure for anything but a
// regular file of at most 64 MiB, or when it cannot be read.
base::Result<std::optional<std::string>> ReadWorktreeFile(const std::filesystem::path& path);

}  // namespace qb::tracecmd::hooks
