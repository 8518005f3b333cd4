#include "trace/adapters/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace qb::trace::adapters {

const base::Error& ErrNotRegularFile() {
  static const base::Error kErr = base::Error::New("not a regular file");
  return kErr;
}

base::Result<std::optional<RegularFile>> RegularFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<RegularFile>();
    return base::Fail(base::ErrnoError("open " + path.string(), errno));
  }
  RegularFile f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrNotRegularFile());
  // Regular files never block; reads go back to the ordinary mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<RegularFile>(std::move(f));
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::optional<std::string>> ReadRegularFile(const std::filesystem::path& path) {
  auto f = TRY(RegularFile::Open(path));
  if (!f) return std::optional<std::string>();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace qb::trace::adapters
