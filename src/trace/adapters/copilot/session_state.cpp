#include "trace/adapters/copilot/session_state.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/raw_copy.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside =
    "copy Copilot session: transcript outside Copilot session storage";

std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

base::Status SaveStorageRoot(state::Store& store, const std::optional<state::SessionRecord>& rec,
                             const std::string& root) {
  if (!rec || !rec->copilot_storage_root.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::canonical(fs::absolute(root, ec), ec);
  if (ec) return base::Failf("resolve {}: {}", root, ec.message());
  auto again = TRY(store.LoadSessionRecord(rec->session_id));
  if (!again || !again->copilot_storage_root.empty()) return {};
  again->copilot_storage_root = abs.string();
  return store.SaveSessionRecord(*again);
}

}  // namespace

std::string CopilotHome() {
  if (const char* h = std::getenv("COPILOT_HOME"); h && *h) return h;
  std::string home = UserHome();
  if (home.empty()) return {};
  return (fs::path(home) / ".copilot").string();
}

std::string SessionStateRoot() {
  std::string home = CopilotHome();
  if (home.empty()) return {};
  return (fs::path(home) / "session-state").string();
}

std::string SessionStateRootOf(const state::Store& store, std::string_view session_id) {
  if (auto rec = store.LoadSessionRecord(session_id);
      rec && *rec && !(*rec)->copilot_storage_root.empty())
    return (*rec)->copilot_storage_root;
  return SessionStateRoot();
}

bool ValidSessionID(std::string_view id) { return state::IsPlainFileName(id); }

bool Within(const fs::path& path, const fs::path& root) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel.is_absolute() || rel == ".") return false;
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

base::Result<fs::path> ResolveInsideRoot(const fs::path& path, const fs::path& root,
                                         bool* missing) {
  if (missing) *missing = false;
  fs::path p = path.lexically_normal(), r = root.lexically_normal();
  if (!Within(p, r)) return base::Fail(std::string(kOutside));
  std::error_code ec;
  fs::path rp = fs::canonical(p, ec);
  if (!ec) rp = rp.lexically_normal();
  fs::path rr;
  if (!ec) rr = fs::canonical(r, ec);
  if (ec) {
    if (missing) *missing = ec == std::errc::no_such_file_or_directory;
    return base::Failf("resolve Copilot session storage: {}", ec.message());
  }
  if (!Within(rp, rr)) return base::Fail(std::string(kOutside));
  return rp;
}

fs::path EventLogPath(const std::string& root, std::string_view session_id,
                      const std::string& transcript_path) {
  if (!transcript_path.empty()) return transcript_path;
  return fs::path(root) / std::string(session_id) / "events.jsonl";
}

bool IsSessionStartOf(std::string_view line, std::string_view session_id) {
  auto j = json::Parse(line);
  if (!j || !j->is_object()) return false;
  auto type = json::Text(*j, "type");
  auto data = json::Object(*j, "data");
  if (!type || *type != "session.start" || !data || !*data) return false;
  auto id = json::Text(**data, "sessionId");
  return id && *id == session_id;
}

base::Status CopyEventLog(state::Store& store, const std::string& session_id,
                          const std::string& transcript_path) {
  if (!ValidSessionID(session_id)) return base::Fail("copy Copilot session: invalid session");
  std::optional<state::SessionRecord> rec;
  if (auto r = store.LoadSessionRecord(session_id); r) rec = std::move(*r);
  std::string root =
      rec && !rec->copilot_storage_root.empty() ? rec->copilot_storage_root : SessionStateRoot();
  if (root.empty()) return {};
  if (!transcript_path.empty() && !fs::path(transcript_path).is_absolute())
    return base::Fail("copy Copilot session: transcript path must be absolute");
  fs::path log = EventLogPath(root, session_id, transcript_path);

  bool missing = false;
  auto resolved = ResolveInsideRoot(log, root, &missing);
  if (!resolved) {
    // A log that does not exist yet (the session has just started) is no
    // failure.
    if (missing) return {};
    return base::Fail(resolved.error());
  }

  // Opened non-blocking and checked on the descriptor: a FIFO or device in
  // the session state must neither hang the hook nor be copied.
  auto opened = RegularFile::Open(*resolved);
  if (!opened) {
    if (opened.error().Is(ErrNotRegularFile()))
      return base::Fail("copy Copilot session: transcript is not a regular file");
    return base::Fail(opened.error());
  }
  if (!*opened) return {};
  const int fd = (*opened)->fd();
  {
    LineReader first(fd, kMaxEventLine);
    std::string_view line;
    auto got = first.Next(line);
    if (!got)
      return base::Fail(base::Wrap("copy Copilot session: read session.start", got.error()));
    if (!*got) return {};
    if (!IsSessionStartOf(line, session_id))
      return base::Fail("copy Copilot session: session ID mismatch");
  }
  if (auto s = SaveStorageRoot(store, rec, root); !s)
    return base::Fail(base::Wrap("copy Copilot session: save storage root", s.error()));
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek event log", errno));
  return CopyToRawSession(store, fd, session_id, ".copilot-session-");
}

base::Status Adapter::CopySessionData(state::Store& store, const agent::SessionLocation& loc) {
  return CopyEventLog(store, loc.session_id, loc.transcript_path);
}

}  // namespace qb::trace::adapters::copilot
