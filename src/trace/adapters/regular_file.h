// Reading files that a hook payload or a transcript names. Such a path may
// name a FIFO or a device planted in the work tree; opening it the ordinary
// way would block the hook for ever. The file is opened non-blocking and
// checked to be regular on the open descriptor before a byte is read.
//
//   auto text = TRY(adapters::ReadRegularFile(path));   // nullopt: no such file
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace qb::trace::adapters {

// The sentinel of a path that exists but is no regular file.
const base::Error& ErrNotRegularFile();

// nullopt when the file does not exist; ErrNotRegularFile (wrapped) for a
// folder, FIFO, socket or device; the open or read error otherwise.
base::Result<std::optional<std::string>> ReadRegularFile(const std::filesystem::path& path);

// An open regular file, for streaming: the descriptor is closed with the
// object. nullopt when the file does not exist.
class RegularFile {
 public:
  static base::Result<std::optional<RegularFile>> Open(const std::filesystem::path& path);
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();
  int fd() const { return fd_; }

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qb::trace::adapters
