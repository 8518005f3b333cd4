#include "trace/adapters/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace qb::trace::adapters {

base::Result<bool> LineReader::Next(std::string_view& line) {
  size_t scanned = start_;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + scanned, '\n', buf_.size() - scanned);
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (end - start_ > max_line_) return base::Fail("token too long");
      line = std::string_view(base + start_, end - start_);
      offset_ += static_cast<int64_t>(end + 1 - start_);
      start_ = end + 1;
      return true;
    }
    if (buf_.size() - start_ > max_line_) return base::Fail("token too long");
    if (eof_) {
      if (start_ == buf_.size()) return false;
      line = std::string_view(base + start_, buf_.size() - start_);
      offset_ += static_cast<int64_t>(buf_.size() - start_);
      start_ = buf_.size();
      return true;
    }
    // Keep the unfinished line, drop what was handed out, read more.
    scanned = buf_.size() - start_;
    buf_.erase(0, start_);
    start_ = 0;
    size_t old = buf_.size();
    constexpr size_t kChunk = 1 << 20;
    buf_.resize(old + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      buf_.resize(old);
      return base::Fail(base::ErrnoError("read", err));
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

}  // namespace qb::trace::adapters
