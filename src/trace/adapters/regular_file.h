// Reading files that a hook payload or a transcript names, through
// base::RegularFile (non-blocking open, regular on the descriptor), with the
// errors the adapters report.
//
//   auto text = TRY(adapters::ReadRegularFile(path));   // nullopt: no such file
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/regular_file.h"

namespace qb::trace::adapters {

// The sentinel of a path that exists but is no regular file.
const base::Error& ErrNotRegularFile();

// nullopt when the file does not exist; ErrNotRegularFile for a folder,
// FIFO, socket or device; "open <path>: …" or "stat <path>: …" otherwise.
base::Result<std::optional<base::RegularFile>> OpenRegularFile(const std::filesystem::path& path);

// OpenRegularFile under the name the adapters call it by.
struct RegularFile {
  static base::Result<std::optional<base::RegularFile>> Open(const std::filesystem::path& path) {
    return OpenRegularFile(path);
  }
};

// The whole file, with the errors of OpenRegularFile and "read <path>: …".
base::Result<std::optional<std::string>> ReadRegularFile(const std::filesystem::path& path);

}  // namespace qb::trace::adapters
