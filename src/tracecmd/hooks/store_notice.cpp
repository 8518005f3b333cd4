/*
 * Uses a small file outside the store as the memory between hook runs. A failed write appends the
 * edited file's name to it, and the file's absence beforehand marks the first failure, which is
 * announced. The next successful write reads the names back, removes the file and reports them.
 * ReportStoreWrite drives both halves and must see successes as well as failures.
 */
#include "tracecmd/hooks/store_notice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/small_sha256.h"
#include "trace/state/fsio.h"

namespace qb::tracecmd::hooks {

namespace fs = std::filesystem;

// An error that does not carry an OSError counts as false, whatever its message says.
bool IsStoreUnwritable(const base::Error& err) {
  const trace::state::OSError* os = err.As<trace::state::OSError>();
  if (!os) return false;
  switch (os->err) {
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

namespace {

fs::path NoticeDirPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, as it would depend on the hook's current folder.
  if (runtime && runtime[0] == '/') return fs::path(runtime) / "quillbeam";
  return fs::path("/tmp") / ("quillbeam-" + std::to_string(::geteuid()));
}

// A folder another user made in its place would let them read or plant
// what the hooks remember.
bool OwnPrivateDir(const fs::path& dir) {
  struct stat st;
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test. Any group or other
  // permission bit disqualifies: 0700 passes, 0750 does not.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<fs::path> StoreNoticeDir() {
  fs::path dir = NoticeDirPath();
  // An existing entry is no failure yet; the check below decides whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!OwnPrivateDir(dir)) return std::nullopt;
  return dir;
}

namespace {

// One file per store and session; each line the key of a file whose edit
// was lost.
std::string NoticeName(const trace::state::Store& store, const std::string& session_id) {
  // The NUL keeps the two parts apart, so "a" with "bc" and "ab" with "c" differ. Hashing gives a
  // name of fixed length without slashes, whatever the session id holds.
  std::string key = store.Dir().string() + '\0' + session_id;
  return "unwritable-" + base::SmallSha256Hex(key).substr(0, 32);
}

std::string CauseOf(const base::Error& err) {
  const trace::state::OSError* os = err.As<trace::state::OSError>();
  return os ? std::strerror(os->err) : err.Message();
}

void Tell(trace::agent::Provider* provider, const std::string& text, const base::Logger& log) {
  log.Warn(text);
  if (provider) (void)provider->AnnounceToUser("quillbeam: " + text);
}

std::string FileList(const std::vector<std::string>& lost) {
  // The set sorts the names and drops repeats. At most five are shown: seven files end in "and 2
  // more".
  std::set<std::string> files(lost.begin(), lost.end());
  std::vector<std::string> shown;
  for (const auto& f : files) {
    if (shown.size() == 5) break;
    shown.push_back(f);
  }
  std::string text = fmt::format("{}", fmt::join(shown, ", "));
  if (files.size() > shown.size()) text += fmt::format(" and {} more", files.size() - shown.size());
  return text;
}

}  // namespace

void ReportStoreWrite(trace::agent::Provider* provider, const trace::state::Store& store,
                      const std::string& session_id, const std::string& file,
                      const base::Status& result, const base::Logger& log) {
  const fs::path dir = store.TraceDir();
  if (!result) {
    if (!IsStoreUnwritable(result.error())) return;
    std::optional<fs::path> notice;
    if (auto d = StoreNoticeDir()) notice = *d / NoticeName(store, session_id);
    std::error_code ec;
    // Asked before the append, which creates the file. Without a usable folder nothing is
    // remembered, so each failure is announced.
    bool said = notice && fs::exists(*notice, ec);
    if (notice) (void)trace::state::AppendWhole(*notice, file + "\n");
    if (said) return;
    Tell(provider,
         fmt::format("the trace store {} cannot be written ({}): the lines this session writes "
                     "are not recorded, so its commits get no trace trailer for them and pushes "
                     "do not attest them, until the store can be written again",
                     dir.string(), CauseOf(result.error())),
         log);
    return;
  }
  // Nothing lost, the common case, costs one failed open.
  const fs::path notice = NoticeDirPath() / NoticeName(store, session_id);
  auto text = trace::state::ReadNoFollow(notice);
  if (!text || !OwnPrivateDir(notice.parent_path())) return;
  (void)trace::state::RemoveIfExists(notice);
  // Blank lines are skipped, and a last line without a newline still counts.
  std::vector<std::string> lost;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) lost.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (lost.empty()) return;
  Tell(provider,
       fmt::format("the trace store {} can be written again; the lines of {} {} made while it "
                   "could not ({}) were not recorded and will not be attested",
                   dir.string(), lost.size(), lost.size() == 1 ? "edit" : "edits", FileList(lost)),
       log);
}

}  // namespace qb::tracecmd::hooks
