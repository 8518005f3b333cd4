#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace base {

Error ErrnoError(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

namespace {

Result<std::string> ReadFd(int fd, const std::filesystem::path& path) {
  std::string out;
  // A regular file is read straight into a string of its size: through a
  // buffer, each read was a copy, and the buffer's own pages were fresh
  // memory to fault in. A file that grows meanwhile is read on to its end.
  struct stat st;
  size_t have = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(size_t(st.st_size) + 1);
  } else {
    out.resize(65536);
  }
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path.string(), e));
    }
    if (n == 0) break;
    have += size_t(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  return ReadFd(fd, path);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(ErrnoError("open " + path.string(), errno));
  }
  return TRY(ReadFd(fd, path));
}

Result<MappedFile> MappedFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  return FromFd(fd, path);
}

Result<MappedFile> MappedFile::FromFd(int fd, const std::filesystem::path& path) {
  MappedFile f;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Mapped whole and at once: page by page, faults cost more than the read.
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      ::close(fd);
      f.data_ = static_cast<const char*>(p);
      f.size_ = size_t(st.st_size);
      return f;
    }
  }
  f.read_ = TRY(ReadFd(fd, path));
  return f;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      read_(std::move(o.read_)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    read_ = std::move(o.read_);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

Result<std::string> ReadFileNoFollow(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  return ReadFd(fd, path);
}

Result<std::string> ReadLinkText(const std::filesystem::path& path) {
  // A link's text may be longer than any fixed buffer: read until it fits.
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
    if (n < 0) return Fail(ErrnoError("read link " + path.string(), errno));
    if (size_t(n) < out.size()) {
      out.resize(size_t(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

Result<int> OpenForWriteNoFollow(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  return fd;
}

Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(ErrnoError("create temporary file in " + dir.string(), errno));
  return AtomicFile(path, std::move(tmpl), fd, mode);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)),
      temp_(std::move(o.temp_)),
      fd_(o.fd_),
      mode_(o.mode_),
      written_(o.written_),
      flushed_(o.flushed_) {
  o.fd_ = -1;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) Abandon("", 0);
}

// Closes and removes the temporary file; the error names `op` and `err`.
Error AtomicFile::Abandon(std::string_view op, int err) {
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  return ErrnoError(fmt::format("{} {}", op, path_.string()), err);
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(fmt::format("write {}: file is closed", path_.string()));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Abandon("write", errno));
    }
    off += n;
  }
  written_ += static_cast<off_t>(data.size());
  // A large file goes to the disk while the rest of it is being made,
  // rather than all at once in Commit's sync. Only a hint: Commit's sync
  // still makes the whole file durable.
  constexpr off_t kFlushEvery = 8 << 20;
  if (written_ - flushed_ >= kFlushEvery) {
    ::sync_file_range(fd_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return Ok();
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail(fmt::format("commit {}: file is closed", path_.string()));
  if (::fchmod(fd_, mode_) != 0) return Fail(Abandon("chmod", errno));
  if (::fsync(fd_) != 0) return Fail(Abandon("sync", errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp_.c_str());
    return Fail(ErrnoError("close " + path_.string(), e));
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(temp_.c_str());
    return Fail(ErrnoError("rename " + path_.string(), e));
  }
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  AtomicFile f = TRY(AtomicFile::Create(path, mode));
  TRY(f.Write(data));
  return f.Commit();
}

bool PathExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Fail(ErrnoError("create temporary folder " + tmpl, errno));
  ::chmod(tmpl.c_str(), 0700);
  return TempDir(tmpl);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    this->~TempDir();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace base
