#include "materials/readers/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace qb::materials {

FileStream::Buf::~Buf() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileStream::Buf::ReadFd(char* s, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, s, n);
    if (got >= 0) return size_t(got);
    if (errno == EINTR) continue;
    error_ = errno;
    throw std::ios_base::failure(std::strerror(error_));
  }
}

FileStream::Buf::int_type FileStream::Buf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  size_t got = ReadFd(buf_.data(), buf_.size());
  if (got == 0) return traits_type::eof();
  setg(buf_.data(), buf_.data(), buf_.data() + got);
  return traits_type::to_int_type(*gptr());
}

std::streamsize FileStream::Buf::xsgetn(char* s, std::streamsize n) {
  std::streamsize done = 0;
  std::streamsize buffered = egptr() - gptr();
  if (buffered > 0) {
    done = std::min(buffered, n);
    std::memcpy(s, gptr(), size_t(done));
    gbump(int(done));
  }
  // Large reads bypass the buffer, so a 1 MiB block costs one system call.
  while (done < n) {
    if (n - done >= std::streamsize(buf_.size())) {
      size_t got = ReadFd(s + done, size_t(n - done));
      if (got == 0) break;
      done += std::streamsize(got);
    } else {
      if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
      std::streamsize take = std::min(egptr() - gptr(), n - done);
      std::memcpy(s + done, gptr(), size_t(take));
      gbump(int(take));
      done += take;
    }
  }
  return done;
}

FileStream::Buf::pos_type FileStream::Buf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode) {
  off_t pending = egptr() - gptr();
  if (dir == std::ios_base::cur) {
    if (off == 0) {
      off_t here = ::lseek(fd_, 0, SEEK_CUR);
      return here < 0 ? pos_type(off_type(-1)) : pos_type(here - pending);
    }
    off -= pending;
  }
  setg(buf_.data(), buf_.data(), buf_.data());
  int whence = dir == std::ios_base::beg   ? SEEK_SET
               : dir == std::ios_base::cur ? SEEK_CUR
                                           : SEEK_END;
  off_t at = ::lseek(fd_, off_t(off), whence);
  return at < 0 ? pos_type(off_type(-1)) : pos_type(at);
}

FileStream::Buf::pos_type FileStream::Buf::seekpos(pos_type pos, std::ios_base::openmode mode) {
  return seekoff(off_type(pos), std::ios_base::beg, mode);
}

FileStream::FileStream(int fd, std::string path)
    : std::istream(nullptr), buf_(fd, std::move(path)) {
  rdbuf(&buf_);
}

FileStream::~FileStream() = default;

base::Result<std::unique_ptr<FileStream>> FileStream::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  return std::unique_ptr<FileStream>(new FileStream(fd, path.string()));
}

base::Result<size_t> FileStream::ReadSome(char* dst, size_t n) {
  try {
    return size_t(buf_.sgetn(dst, std::streamsize(n)));
  } catch (const std::ios_base::failure&) {
    setstate(std::ios_base::badbit);
    return base::Fail(ReadError());
  }
}

base::Error FileStream::ReadError() const {
  return base::ErrnoError("read " + buf_.path(), buf_.error());
}

base::Status FileStream::Rewind() {
  clear();
  if (buf_.pubseekpos(0) == pos_type(off_type(-1))) {
    return base::Fail(base::ErrnoError("seek " + buf_.path(), errno));
  }
  return base::Ok();
}

base::Result<std::string> ReadAll(std::istream& in, size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  if (auto* file = dynamic_cast<FileStream*>(&in)) {
    // Straight into the string's storage: a big file's bytes are then
    // copied once, not through a block. Only a full string grows, after
    // a read shows there is more than the hint said.
    constexpr size_t kStep = 1 << 20;
    for (;;) {
      const size_t had = out.size();
      const size_t room = std::min(out.capacity() - had, kStep);
      if (room == 0) {
        char more[4096];
        const size_t n = TRY(file->ReadSome(more, sizeof more));
        if (n == 0) return out;
        out.append(more, n);
        continue;
      }
      base::Result<size_t> got = 0;
      out.resize_and_overwrite(had + room, [&](char* p, size_t) {
        got = file->ReadSome(p + had, room);
        return had + (got ? *got : 0);
      });
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return out;
    }
  }
  std::string block(1 << 20, '\0');
  while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0) {
    out.append(block.data(), size_t(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return base::Fail("read failed");
  return out;
}

}  // namespace qb::materials
