#include "trace/adapters/raw_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "trace/state/store.h"

namespace qb::trace::adapters {

base::Status CopyToRawSession(const state::Store& store, int fd, std::string_view session_id,
                              std::string_view temp_prefix, std::string* stage) {
  auto at = [&](const char* name) {
    if (stage) *stage = name;
  };
  at("prepare destination");
  std::filesystem::path raw = TRY(store.EnsureDir("raw", 0700));
  at("create temporary copy");
  std::string tmpl = (raw / (std::string(temp_prefix) + "XXXXXX")).string();
  int out = ::mkstemp(tmpl.data());
  if (out < 0) return base::Fail(base::ErrnoError("create temporary file", errno));
  bool renamed = false;
  auto cleanup = [&] {
    if (out >= 0) ::close(out);
    if (!renamed) ::unlink(tmpl.c_str());
  };
  at("read transcript");
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      cleanup();
      return base::Fail(base::ErrnoError("read transcript", err));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        cleanup();
        return base::Fail(base::ErrnoError("write " + tmpl, err));
      }
      done += w;
    }
  }
  at("close temporary copy");
  int closing = out;
  out = -1;
  if (::close(closing) != 0) {
    int err = errno;
    cleanup();
    return base::Fail(base::ErrnoError("close " + tmpl, err));
  }
  at("publish transcript");
  std::filesystem::path target = state::RawSessionPath(raw, session_id);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    cleanup();
    return base::Fail(base::ErrnoError("rename " + target.string(), err));
  }
  renamed = true;
  return {};
}

}  // namespace qb::trace::adapters
