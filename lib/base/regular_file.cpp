#include "base/regular_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace base {

std::expected<RegularFile, FileFailure> RegularFile::Open(const std::filesystem::path& path,
                                                          Options options) {
  return OpenAt(AT_FDCWD, path.c_str(), options);
}

std::expected<RegularFile, FileFailure> RegularFile::OpenAt(int dir_fd, const char* name,
                                                            Options options) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (options.no_follow) flags |= O_NOFOLLOW;
  int fd = -1;
  if (options.no_links) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
  } else {
    fd = ::openat(dir_fd, name, flags);
  }
  if (fd < 0) return std::unexpected(FileFailure{FileFailure::kOpen, errno});
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(FileFailure{FileFailure::kStat, e});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileFailure{FileFailure::kNotRegular});
  }
  // The flag stays for ReadAll: a regular file's reads never wait for a
  // writer, so clearing it would cost two calls a file for nothing; a file
  // system that answers EAGAIN anyway gets it cleared then. fd() clears it
  // for whoever reads on their own.
  return RegularFile(fd, st);
}

int RegularFile::fd() const {
  if (!blocking_ && fd_ >= 0) {
    if (int fl = ::fcntl(fd_, F_GETFL); fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    blocking_ = true;
  }
  return fd_;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileFailure> RegularFile::ReadAll(int64_t limit) {
  std::string out;
  const size_t cap = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit) + 1;
  if (st_.st_size > 0) out.reserve(std::min(cap, static_cast<size_t>(st_.st_size)));
  char buf[65536];
  while (out.size() < cap) {
    ssize_t n = ::read(fd_, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (int fl = ::fcntl(fd_, F_GETFL);
            fl >= 0 && (fl & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK) == 0)
          continue;
        errno = EAGAIN;
      }
      return std::unexpected(FileFailure{FileFailure::kRead, errno});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (limit >= 0 && out.size() > static_cast<size_t>(limit))
    return std::unexpected(FileFailure{FileFailure::kTooLarge});
  return out;
}

}  // namespace base
