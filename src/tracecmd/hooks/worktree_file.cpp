/*
 * Reads a working tree file with a limit on its size and without waiting on pipes. Both readers
 * open the path their own way and pass the descriptor to one shared routine; a missing file is an
 * empty optional, not an error.
 */
#include "tracecmd/hooks/worktree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/scope.h"
#include "base/utf8.h"

namespace qb::tracecmd::hooks {

namespace {

// Takes over `fd` and closes it on every return. Checking the descriptor, not the path, ties the
// checks to the file actually read.
base::Result<std::optional<std::string>> ReadOpened(const std::filesystem::path& path, int fd) {
  base::ScopeExit close_fd([&] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path.string());
  if (st.st_size > kMaxEditedFile)
    return base::Failf("{} is larger than {} bytes", path.string(), kMaxEditedFile);
  std::string out;
  out.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // The file may grow after fstat, so the limit is checked again while reading.
    if (int64_t(out.size()) > kMaxEditedFile)
      return base::Failf("{} is larger than {} bytes", path.string(), kMaxEditedFile);
  }
  return std::optional<std::string>(std::move(out));
}

// O_NONBLOCK lets the open of a pipe without a writer return at once; the regular-file check then
// rejects it.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// ENOTDIR arises when a parent, such as `a` in a/b, is now a file.
bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

base::Result<std::optional<std::string>> ReadWorktreeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    if (Missing(errno)) return std::optional<std::string>();
    return base::Fail(base::ErrnoError("open " + path.string(), errno));
  }
  return ReadOpened(path, fd);
}

base::Result<std::optional<std::string>> ReadWorktreeEntry(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), kOpenFlags | O_NOFOLLOW);
  if (fd >= 0) return ReadOpened(path, fd);
  if (Missing(errno)) return std::optional<std::string>();
  // With O_NOFOLLOW a final symbolic link gives ELOOP, but so does a loop among the parent
  // folders, hence the lstat.
  if (errno != ELOOP) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (Missing(errno)) return std::optional<std::string>();
    return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  }
  if (!S_ISLNK(st.st_mode)) return base::Failf("{} is not a regular file", path.string());
  // The link's target text serves as its content, as in git.
  return std::optional<std::string>(TRY(base::ReadLinkText(path)));
}

// True tells the caller to leave the file out; the log gets a valid UTF-8 spelling.
bool SkipNameNotUtf8(const std::string& session_id, const std::string& file,
                     const base::Logger& log) {
  if (base::IsValidUtf8(file)) return false;
  log.Warn(
      "the edit of a file whose name is not valid UTF-8 is not recorded; its lines are not "
      "attributed to the session",
      {{"session_id", session_id}, {"file", base::ToValidUtf8(file)}});
  return true;
}

}  // namespace qb::tracecmd::hooks
