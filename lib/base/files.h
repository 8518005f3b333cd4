// File helpers: whole-file reads, atomic replacement, private folders.
//
//   TRY(WriteFileAtomic(path, text, 0600));   // readers never see half a file
//   auto dir = TRY(TempDir::Create("qb-archive"));   // 0700, removed with `dir`
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

Result<std::string> ReadFile(const std::filesystem::path& path);
// The same in one open, none when the file does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path);

// A file's bytes, mapped read-only rather than copied: a large report is
// read at the cost of the kernel's cached pages. Files that cannot be mapped
// (empty, not regular) are read instead. As with any mapped file, one cut
// short by another process while mapped raises SIGBUS when its lost pages
// are touched.
//
//   auto f = TRY(MappedFile::Open(path));   // "open <path>: <reason>"
//   Parse(f.bytes());
class MappedFile {
 public:
  static Result<MappedFile> Open(const std::filesystem::path& path);
  // The same for a descriptor the caller opened (its own flags, such as
  // O_NOFOLLOW), which the call takes over and closes; `path` names it in
  // errors.
  static Result<MappedFile> FromFd(int fd, const std::filesystem::path& path);
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return data_ ? std::string_view(data_, size_) : read_; }

 private:
  MappedFile() = default;
  const char* data_ = nullptr;
  size_t size_ = 0;
  std::string read_;
};

// Reads a file refusing a symbolic link as the last component.
Result<std::string> ReadFileNoFollow(const std::filesystem::path& path);

// The text a symbolic link holds, its target as written; the target itself
// is never looked at. Anything but a link fails ("read link <path>: ...").
Result<std::string> ReadLinkText(const std::filesystem::path& path);

// Writes `data` to a temporary file in the same folder, syncs it, gives it
// `mode` and renames it over `path`; on any failure the old file stays.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = 0644);

// A file written piece by piece that replaces `path` only on Commit: the
// pieces go to a temporary file in the same folder, which Commit syncs,
// gives its mode and renames over `path`. Dropped uncommitted, it leaves
// the old file as it was.
//
//   auto f = TRY(AtomicFile::Create(path, 0600));
//   TRY(f.Write(head)); TRY(f.Write(body));
//   TRY(f.Commit());
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::filesystem::path& path, mode_t mode = 0644);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();
  Status Write(std::string_view data);
  Status Commit();

 private:
  AtomicFile(std::filesystem::path path, std::string temp, int fd, mode_t mode)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), mode_(mode) {}
  Error Abandon(std::string_view op, int err);
  std::filesystem::path path_;
  std::string temp_;
  int fd_ = -1;
  mode_t mode_ = 0644;
  // Bytes written, and how many of them have been handed to the disk
  // already (see Write).
  off_t written_ = 0, flushed_ = 0;
};

// Opens for writing with O_NOFOLLOW|O_CREAT|O_TRUNC; returns the descriptor.
Result<int> OpenForWriteNoFollow(const std::filesystem::path& path, mode_t mode);

bool PathExists(const std::filesystem::path& path);

// A folder made with mode 0700 under the system's temporary folder, removed
// with everything in it when the object goes away.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix);
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The message of errno as a base::Error: "open x: No such file or directory".
Error ErrnoError(std::string_view op, int err);

}  // namespace base
