#include "tracecmd/hooks/record_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qb::tracecmd::hooks {

namespace {

// Holds an exclusive lock on the trace folder's record lock file while it
// lives, so the read, change and write of one hook do not interleave with
// another's. Without the folder or the file it holds nothing and the
// re-check passes below are all there is.
class RecordLock {
 public:
  explicit RecordLock(const trace::state::Store& store) {
    std::string path = (store.TraceDir() / "session-records.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RecordLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

base::Result<bool> UpdateSessionRecord(
    const trace::state::Store& store, std::string_view session_id,
    const std::function<bool(trace::state::SessionRecord&)>& change) {
  RecordLock lock(store);
  bool wrote = false;
  // The first pass makes the change; every later pass reads what the last
  // writer left and redoes the change only when it went missing.
  for (int pass = 0; pass <= kRecordRedos + 1; ++pass) {
    auto loaded = store.LoadSessionRecord(session_id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded) return wrote;
    trace::state::SessionRecord r = std::move(**loaded);
    if (!change(r)) return wrote;
    if (pass == kRecordRedos + 1) return wrote;
    if (auto s = store.SaveSessionRecord(r); !s) return base::Fail(s.error());
    wrote = true;
  }
  return wrote;
}

}  // namespace qb::tracecmd::hooks
