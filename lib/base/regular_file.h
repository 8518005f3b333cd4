// A regular file opened for reading from a path that outside input names:
// such a path may lead to a FIFO or a device, which an ordinary open would
// wait on for ever. The file is opened non-blocking and checked to be
// regular on the descriptor before a byte is read.
//
//   auto f = base::RegularFile::Open(path, {.no_follow = true});
//   if (!f) return f.error().kind == base::FileFailure::kNotRegular ? ... ;
//   std::string text = *f->ReadAll(1 << 20);   // kTooLarge past 1 MiB
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace base {

struct FileFailure {
  enum Kind { kOpen, kStat, kNotRegular, kRead, kTooLarge };
  Kind kind;
  int err = 0;  // errno of kOpen, kStat and kRead
};

class RegularFile {
 public:
  struct Options {
    bool no_follow = false;  // a symbolic link as the last component fails kOpen (ELOOP)
    // No symbolic link in any component and nothing outside the folder the
    // path starts from: kOpen with ELOOP or EXDEV, or ENOSYS where the kernel
    // cannot tell (before Linux 5.6).
    bool no_links = false;
  };
  static std::expected<RegularFile, FileFailure> Open(const std::filesystem::path& path,
                                                      Options options);
  static std::expected<RegularFile, FileFailure> Open(const std::filesystem::path& path) {
    return Open(path, Options{});
  }
  // `name` relative to the open folder `dir_fd`, which spares the kernel
  // walking the folder's own path again for each of its files.
  static std::expected<RegularFile, FileFailure> OpenAt(int dir_fd, const char* name,
                                                        Options options);
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), blocking_(o.blocking_), st_(o.st_) {
    o.fd_ = -1;
  }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  // The descriptor for reads of one's own, in blocking mode (ReadAll keeps
  // the non-blocking one: a regular file's reads do not wait on it).
  int fd() const;
  // The details read on the descriptor when it was opened.
  const struct stat& stat() const { return st_; }
  // The rest of the file; with a limit, reading stops after limit + 1 bytes
  // and more than `limit` fail kTooLarge, so a huge file is never read whole.
  std::expected<std::string, FileFailure> ReadAll(int64_t limit = -1);

 private:
  RegularFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  int fd_ = -1;
  mutable bool blocking_ = false;
  struct stat st_;
};

}  // namespace base
