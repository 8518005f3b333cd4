// Cursor's agent transcripts: found from the working folder's project key,
// copied into the store, and parsed for messages and tool calls.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/gotext.h"
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/raw_copy.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::cursor {

namespace fs = std::filesystem;
namespace session = materials::ai::session;

namespace {

constexpr size_t kMaxLine = 10485760;  // 10 MiB

// An empty HOME counts as unset and falls back to the password database. An empty result means no
// home is known, which CopySessionData takes as nothing to copy.
std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Plain ASCII ranges, free of the locale: each byte of a non-ASCII UTF-8 letter counts as a
// separator in ProjectKey.
bool AlphaNum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// False when absent; an error for another failure.
base::Result<bool> Exists(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  // ENOTDIR arises when a parent in the path is a file; that too means there is no transcript at
  // this place.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::Fail(
      base::Wrapf(base::ErrnoError("stat", errno), "stat {}: {}", base::Quote(p.string())));
}

struct Parsed {
  int64_t user = 0, assistant = 0;
  // Ordered by name, which ParseSession relies on for the order of tools with equal counts.
  std::map<std::string, int64_t> tools;
  std::vector<session::RawMessage> records;
};

// Counts one transcript line; false when it is no record of the known shape.
bool Decode(const base::Json& j, Parsed& out) {
  if (!j.is_object()) return false;
  auto role = json::Text(j, "role");
  if (!role) return false;
  // Names are gathered here and counted only once the whole line has passed, so a line rejected at
  // a later block leaves the totals untouched.
  std::vector<std::string> tools;
  if (auto msg = json::Object(j, "message"); !msg) {
    return false;
  } else if (*msg) {
    auto content = json::Array(**msg, "content");
    if (!content) return false;
    if (*content) {
      for (const base::Json& b : **content) {
        if (b.is_null()) continue;
        if (!b.is_object()) return false;
        auto type = json::Text(b, "type");
        auto text = json::Text(b, "text");
        auto name = json::Text(b, "name");
        if (!type || !text || !name) return false;
        if (*type == "tool_use" && !name->empty()) tools.push_back(*name);
      }
    }
  }
  // Another role raises neither count, yet the line is accepted and so stays among the raw
  // records.
  if (*role == "user") ++out.user;
  if (*role == "assistant") ++out.assistant;
  for (auto& t : tools) ++out.tools[t];
  return true;
}

}  // namespace

// Each run of other characters becomes one dash, written only when a letter or digit follows, so
// none leads or trails: "/srv/my__app/" gives "srv-my-app". The result names the folder under
// Cursor's projects, so a change here loses the transcripts.
std::string ProjectKey(std::string_view cwd) {
  std::string out;
  bool run = false;
  for (char c : cwd) {
    if (AlphaNum(c)) {
      if (run && !out.empty()) out.push_back('-');
      run = false;
      out.push_back(c);
    } else {
      run = true;
    }
  }
  return out;
}

base::Result<fs::path> ResolveSessionJSONL(const fs::path& dir, const std::string& session_id) {
  const std::string name = session_id + ".jsonl";
  // The flat file is tried before the one in a folder of the session's name. CopySessionData looks
  // in the same order; keep the two alike.
  for (const fs::path& p : {dir / name, dir / session_id / name}) {
    if (TRY(Exists(p))) return p;
  }
  return base::Fail(base::Wrapf(base::ErrnoError("stat", ENOENT),
                                "cursor transcript for {} not found in {}: {}",
                                base::Quote(session_id), base::Quote(dir.string())));
}

// Having no home, no transcript or no file to open is success with nothing copied; a failed lookup
// or copy is an error.
base::Status Adapter::CopySessionData(state::Store& store, const agent::SessionLocation& loc) {
  std::string home = UserHome();
  if (home.empty()) return {};
  fs::path dir =
      fs::path(home) / ".cursor" / "projects" / ProjectKey(loc.cwd) / "agent-transcripts";
  const std::string name = loc.session_id + ".jsonl";
  std::optional<fs::path> found;
  for (const fs::path& p : {dir / name, dir / loc.session_id / name}) {
    if (TRY(Exists(p))) {
      found = p;
      break;
    }
  }
  if (!found) return {};
  // Opened non-blocking and checked on the descriptor: a FIFO planted as
  // the transcript must not hang the hook.
  auto f = TRY(RegularFile::Open(*found));
  if (!f) return {};
  TRY(CopyToRawSession(store, f->fd(), loc.session_id, ".cursor-session-"));
  // The copy keeps the transcript's time of last change: the session's end,
  // as Cursor's lines carry no times.
  struct stat st;
  // Runs after the copy, since writing the file would set a new time. The times come from the open
  // descriptor, hence from the very file that was copied. A failure here is ignored and the copy
  // stands.
  if (::fstat(f->fd(), &st) == 0) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD,
                      state::RawSessionPath(store.RawSessionDir(), loc.session_id).c_str(), times,
                      AT_SYMLINK_NOFOLLOW);
  }
  return {};
}

base::Result<session::Evidence> Adapter::ParseSession(const agent::ParseOpts& opts) {
  auto path = state::FindRawSessionFile(opts.session_dir, opts.session_id);
  if (!path) return base::Fail(base::Wrap("locate cursor transcript", path.error()));
  auto file = TRY(RegularFile::Open(*path));
  if (!file) return base::Failf("open {}: no such file or directory", path->string());
  Parsed parsed;
  LineReader reader(file->fd(), kMaxLine, {.pass_over_long = true});
  std::string_view line;
  std::vector<std::string> left_out;
  int64_t number = 0;
  for (;;) {
    auto more = reader.Next(line);
    if (!more) return base::Fail(base::Wrap("scan cursor transcript", more.error()));
    if (!*more) break;
    // Counts blank and overlong lines as well, so the number in a warning is the line's place in
    // the file.
    ++number;
    if (reader.PassedOver()) {
      left_out.push_back(PassedOverWarning(path->filename().string(), number, kMaxLine));
      continue;
    }
    if (line.empty()) continue;
    auto j = json::Parse(line);
    // A line that does not parse or has an unknown shape is dropped without a warning, and the
    // rest of the session is still read.
    if (!j || !Decode(*j, parsed)) continue;
    parsed.records.push_back(session::RawMessage::Of(json::TrimSpace(line), *j));
  }
  session::Data d;
  d.schema_version = "v1";
  d.agent = {.name = "cursor", .version = opts.agent_version};
  d.session.id = opts.session_id;
  // Cursor's lines carry no times: the session starts at its first hook
  // event and ends with the transcript's last change (the copy's time).
  std::optional<base::TimePoint> changed;
  struct stat st;
  if (::fstat(file->fd(), &st) == 0)
    changed = base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec));
  std::optional<base::TimePoint> started;
  if (auto t = base::ParseRFC3339(opts.started_at); t && !opts.started_at.empty()) started = *t;
  // A start of 10:00:00 and a change at 10:05:30 give a duration of 330 seconds. A change before
  // the start leaves end and duration unset, which avoids a negative length. With only the change
  // known, it serves as the start.
  if (started && changed) {
    d.session.started_at = base::FormatRFC3339(*started);
    if (*changed >= *started) {
      d.session.ended_at = base::FormatRFC3339(*changed);
      d.session.duration_seconds = base::SecondsBetween(*started, *changed);
    }
  } else if (started) {
    d.session.started_at = base::FormatRFC3339(*started);
  } else if (changed) {
    d.session.started_at = base::FormatRFC3339(*changed);
  }
  d.model = session::Model{.primary = opts.model, .provider = "cursor", .models_used = {}};
  if (!parsed.tools.empty()) {
    session::ToolsUsed tools;
    for (const auto& [name, n] : parsed.tools) {
      tools.summary.push_back({.tool_name = name, .invocation_count = n});
      tools.total_invocations += n;
    }
    // Most used first, with ties left in name order by the stable sort: Edit 3, Read 5, Shell 3
    // becomes Read 5, Edit 3, Shell 3, with a total of 11.
    std::stable_sort(tools.summary.begin(), tools.summary.end(), [](const auto& a, const auto& b) {
      return a.invocation_count > b.invocation_count;
    });
    d.tools_used = std::move(tools);
  }
  // The total covers these two roles only, so it can be smaller than the number of raw records.
  d.conversation = session::Conversation{.total_messages = parsed.user + parsed.assistant,
                                         .user_messages = parsed.user,
                                         .assistant_messages = parsed.assistant};
  d.raw_session["main"] = std::move(parsed.records);
  d.warnings = {
      "cursor transcripts do not expose token usage; usage and cost are reported as zero"};
  d.warnings.insert(d.warnings.end(), left_out.begin(), left_out.end());
  return session::NewEvidence(std::move(d));
}

}  // namespace qb::trace::adapters::cursor
