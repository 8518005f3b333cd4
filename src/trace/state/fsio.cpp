#include "trace/state/fsio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

namespace qb::trace::state {

namespace fs = std::filesystem;

base::Error OSFailure(std::string_view op, const fs::path& path, int err) {
  return base::Error::WithPayload(OSError{err},
                                  fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

bool IsNotExist(const base::Error& e) {
  const OSError* os = e.As<OSError>();
  return os && os->err == ENOENT;
}

EntryType TypeOf(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryType::kMissing;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  if (S_ISDIR(st.st_mode)) return EntryType::kDir;
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  return EntryType::kOther;
}

namespace {

bool WithinOrAt(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

}  // namespace

base::Status CheckFoldersInWorkTree(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return base::Fail(OSFailure("resolve", root, ec.value()));
  fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return base::Failf("{} is outside the work tree {}", path.string(), root.string());
  fs::path cur = root;
  for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
    cur /= *it;
    struct stat st;
    // A missing folder is made below one already checked.
    if (::lstat(cur.c_str(), &st) != 0 || !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) break;
    if (!S_ISLNK(st.st_mode)) continue;
    fs::path real = fs::canonical(cur, ec);
    if (ec || !WithinOrAt(real, real_root))
      return base::Failf("{} is a link that leads out of the work tree {}", cur.string(),
                         root.string());
  }
  return base::Ok();
}

base::Result<std::string> ReadNoFollow(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(OSFailure("open", path, errno));
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return base::Fail(OSFailure("read", path, EISDIR));
    }
    if (st.st_size > 0) out.reserve(size_t(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(OSFailure("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

base::Result<base::MappedFile> MapNoFollow(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(OSFailure("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::Fail(OSFailure("read", path, EISDIR));
  }
  return base::MappedFile::FromFd(fd, path);
}

namespace {

// Whether `base` is a folder and `sub`, relative, a chain of folders below
// it with no link among them: then the walk below, a mkdir for every
// element from the root and a look at each of `sub`'s, has nothing to make
// or refuse (the store's writes found their folders in place 5 times in 5).
bool FoldersInPlace(const fs::path& base, const fs::path& sub) {
  if (sub.empty() || !sub.is_relative()) return false;
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, sub.c_str(), &how, sizeof how));
  ::close(dir);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

base::Status MakeDirs(const fs::path& base, const fs::path& sub, mode_t mode) {
  if (FoldersInPlace(base, sub)) return base::Ok();
  fs::path built;
  for (const auto& part : base) {
    built /= part;
    if (part.empty()) continue;
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST)
      return base::Fail(OSFailure("mkdir", built, errno));
  }
  for (const auto& part : sub) {
    if (part.empty() || part == ".") continue;
    built /= part;
    if (::mkdir(built.c_str(), mode) == 0) continue;
    int e = errno;
    if (e != EEXIST) return base::Fail(OSFailure("mkdir", built, e));
    EntryType t = TypeOf(built);
    if (t == EntryType::kLink) return base::Fail(OSFailure("mkdir", built, ELOOP));
    if (t != EntryType::kDir) return base::Fail(OSFailure("mkdir", built, ENOTDIR));
  }
  return base::Ok();
}

namespace {

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ (uint64_t(::getpid()) << 32)};
  static constexpr char kDigits[] = "0123456789";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 10; ++i, v /= 10) s += kDigits[v % 10];
  return s;
}

base::Status WriteAllFD(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(OSFailure("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return base::Ok();
}

// Writes the temporary through `fill` and puts it in place of `path`.
base::Status WriteThroughTemporary(const fs::path& path,
                                   const std::function<base::Status(int, const fs::path&)>& fill,
                                   bool exchange) {
  fs::path folder = path.parent_path();
  std::string base_name = path.filename().string();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / ("." + base_name + "-" + RandomSuffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(OSFailure("create", temp, errno));
  }
  if (fd < 0) return base::Fail(OSFailure("create", temp, EEXIST));
  base::Status written = fill(fd, temp);
  if (::close(fd) != 0 && written) written = base::Fail(OSFailure("close", temp, errno));
  if (written && exchange &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // The temporary's name now holds what `path` held. A folder there is
    // put back, and the rename below fails on it as it always did.
    if (::unlink(temp.c_str()) == 0) return base::Ok();
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0)
      return base::Fail(OSFailure("rename", temp, errno));
  }
  // No file to exchange with (or a file system that cannot): a plain rename.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0)
    written = base::Fail(OSFailure("rename", temp, errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

base::Status WriteAtomic(const fs::path& path, std::string_view data) {
  return WriteThroughTemporary(
      path, [data](int fd, const fs::path& temp) { return WriteAllFD(fd, data, temp); }, false);
}

base::Status WriteAtomicUnflushed(const fs::path& path, std::string_view data) {
  return WriteThroughTemporary(
      path, [data](int fd, const fs::path& temp) { return WriteAllFD(fd, data, temp); }, true);
}

base::Status WriteAtomicFrom(const fs::path& path, int from, const fs::path& source) {
  return WriteThroughTemporary(
      path,
      [&](int fd, const fs::path& temp) -> base::Status {
        std::string buf(1 << 16, '\0');
        for (;;) {
          ssize_t n = ::read(from, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return base::Fail(OSFailure("read", source, errno));
          if (n == 0) return base::Ok();
          TRY(WriteAllFD(fd, std::string_view(buf.data(), size_t(n)), temp));
        }
      },
      false);
}

bool HoldsExactly(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
              st.st_uid == ::geteuid() && st.st_nlink == 1 && size_t(st.st_size) == data.size();
  // One byte more than the file should hold shows that it grew since.
  std::string bytes(same ? data.size() + 1 : 0, '\0');
  size_t got = 0;
  while (same) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
    if (got == bytes.size()) break;
  }
  ::close(fd);
  return same && got == data.size() && std::string_view(bytes).substr(0, got) == data;
}

bool IsAtomicTemporary(std::string_view name, std::string_view target) {
  if (name.size() < 2 || name[0] != '.') return false;
  std::string_view rest = name.substr(1);
  if (!target.empty()) {
    if (!rest.starts_with(target) || rest.size() <= target.size() + 1 || rest[target.size()] != '-')
      return false;
    rest = rest.substr(target.size() + 1);
  } else {
    size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    rest = rest.substr(dash + 1);
  }
  if (rest.size() < 6) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

base::Status AppendWhole(const fs::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(OSFailure("open", path, errno));
  // One write of the whole line: with O_APPEND the kernel places it at the
  // end in one piece, so concurrent hooks never interleave inside a line.
  base::Status s = WriteAllFD(fd, line, path);
  if (::close(fd) != 0 && s) s = base::Fail(OSFailure("close", path, errno));
  return s;
}

base::Status RemoveIfExists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(OSFailure("remove", path, errno));
}

}  // namespace qb::trace::state
