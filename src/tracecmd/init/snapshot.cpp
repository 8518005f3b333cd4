/*
 * Keeps one file's content and mode in memory so that a later call can undo changes to it.
 * SnapshotFile reads a file that opens, and for a missing one asks ClosestExistingDir where the
 * existing folders end. Restore branches on the existed flag set there, so the snapshot has to be
 * taken before the file or its folders are created.
 */
#include "tracecmd/init/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/scope.h"

namespace qb::tracecmd::init {

namespace fs = std::filesystem;

namespace {
base::Error Errno(const char* op, const fs::path& path, int err) {
  return base::Errorf("{} {}: {}", op, path.string(), std::strerror(err));
}
}  // namespace

base::Result<fs::path> ClosestExistingDir(const fs::path& folder) {
  fs::path dir = folder;
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a directory", dir.string());
      return dir;
    }
    // ENOTDIR means that a component higher up is no folder; the climb goes on until it reaches
    // that entry and fails on it by name.
    if (errno != ENOENT && errno != ENOTDIR) return base::Fail(Errno("stat", dir, errno));
    fs::path parent = dir.parent_path();
    // A relative path runs out of parents: with neither part of a/b present, the climb tries a/b,
    // then a, and ends at the working directory.
    if (parent.empty()) return fs::path(".");
    if (parent == dir) return dir;
    dir = parent;
  }
}

base::Result<FileSnapshot> SnapshotFile(const fs::path& path) {
  FileSnapshot snap{.path = path};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return base::Fail(Errno("open", path, errno));
    snap.existing_ancestor = TRY(ClosestExistingDir(path.parent_path()));
    return snap;
  }
  base::ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(Errno("stat", path, errno));
  // Opening a folder read-only succeeds, so it is caught here, ahead of the first read.
  if (S_ISDIR(st.st_mode)) return base::Failf("read {}: is a directory", path.string());
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("read", path, errno));
    }
    if (n == 0) break;
    snap.content.append(buf, static_cast<size_t>(n));
  }
  snap.mode = st.st_mode & 0777;
  snap.existed = true;
  return snap;
}

base::Status FileSnapshot::Restore() const {
  if (existed) {
    // In place rather than through a rename, so a file that is a link to
    // the user's own settings stays that link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return base::Fail(Errno("open", path, errno));
    base::ScopeExit close_fd([fd] { ::close(fd); });
    size_t done = 0;
    while (done < content.size()) {
      // write may accept fewer bytes than offered, so done advances by the count returned and the
      // next round sends the rest.
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(Errno("write", path, errno));
      }
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(Errno("remove", path, errno));
  // Only folders the installation made: rmdir refuses a folder with
  // anything in it, and the walk stops at the folder that was there.
  const fs::path stop = existing_ancestor.lexically_normal();
  // With ancestor /r and file /r/a/b/f this removes /r/a/b, then /r/a, and ends at /r without
  // trying to remove it.
  for (fs::path dir = path.parent_path(); !dir.empty() && dir.lexically_normal() != stop;
       dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;
    if (dir.parent_path() == dir) break;
  }
  return base::Ok();
}

}  // namespace qb::tracecmd::init
