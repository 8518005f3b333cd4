/*
 * Gathers input into one string, bounded by a byte cap. std::cin goes to the descriptor loop,
 * which polls before each read so that the idle limit can end the wait. Other streams are read
 * block by block and have no such limit.
 */
#include "trace/adapters/json/payload.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/files.h"

namespace qb::trace::adapters::json {

base::Result<std::string> ReadPayloadFd(int fd, size_t cap, std::chrono::milliseconds idle) {
  std::string out;
  if (::isatty(fd)) return out;
  char buf[65536];
  while (out.size() < cap) {
    pollfd p{fd, POLLIN, 0};
    // The limit starts anew with each poll, so it bounds the silence between bytes and not the
    // total time.
    int ready = ::poll(&p, 1, static_cast<int>(idle.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read hook input", errno));
    }
    if (ready == 0) break;  // the writer went quiet: what came is the payload
    size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::ErrnoError("read hook input", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> ReadPayload(std::istream& in, size_t cap) {
  if (&in == &std::cin) return ReadPayloadFd(0, cap);
  std::string out;
  char buf[65536];
  while (out.size() < cap && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, cap - out.size())));
    // A short last block sets failbit, but gcount still counts its bytes, so they are kept.
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return base::Fail("read hook input: stream error");
  return out;
}

}  // namespace qb::trace::adapters::json
