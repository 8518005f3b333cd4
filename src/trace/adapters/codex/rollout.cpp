/*
 * Finds the rollout file of a Codex session and copies it into the store's raw folder. The path
 * given by the caller is used if it lies in Codex storage and still exists; otherwise the storage
 * folders are searched by session ID. Either way the file must be inside storage, be a regular
 * file and name the session in its first line before anything is written. The storage root used is
 * then saved in the session record, so later copies look in the same place even if the environment
 * changes.
 */
#include "trace/adapters/codex/rollout.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::codex {

namespace fs = std::filesystem;

namespace {

// Depth-first search for the first regular file ending in `suffix`; `found` stays empty when there
// is none. A folder that does not exist counts as empty, not as an error.
base::Status Walk(const fs::path& dir, const std::string& suffix, std::string& found) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return base::Fail(base::ErrnoError("open " + dir.string(), errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir has no fixed order; sorting makes the choice among several matches repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    fs::path p = dir / n;
    struct stat st;
    // lstat, not stat: links are neither entered, which could loop, nor taken as a match.
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished during the walk
      return base::Fail(base::ErrnoError("stat " + p.string(), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      TRY(Walk(p, suffix, found));
      if (!found.empty()) return {};
    } else if (S_ISREG(st.st_mode) && n.size() > suffix.size() && n.ends_with(suffix)) {
      found = p.string();
      return {};
    }
  }
  return {};
}

// Returns an empty path on failure; `missing` tells a path that does not exist from one that could
// not be resolved, for example for lack of permission.
fs::path Resolve(const fs::path& p, bool& missing) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  missing = false;
  if (!ec) return r;
  missing = ec == std::errc::no_such_file_or_directory;
  return {};
}

// Sets the root once and never replaces one.
base::Status SaveStorageRoot(state::Store& store, const std::optional<state::SessionRecord>& rec,
                             const std::string& root) {
  if (!rec || !rec->codex_storage_root.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::canonical(fs::absolute(root, ec), ec);
  if (ec) return base::Failf("resolve {}: {}", root, ec.message());
  // Loaded afresh, because `rec` was read earlier and saving it could undo changes made since.
  auto again = TRY(store.LoadSessionRecord(rec->session_id));
  if (!again || !again->codex_storage_root.empty()) return {};
  again->codex_storage_root = abs.string();
  return store.SaveSessionRecord(*again);
}

}  // namespace

// An empty variable counts as unset. CODEX_HOME is the folder itself, while a home folder gets
// ".codex" appended. The result is empty if no home is known.
std::string CodexHome() {
  if (const char* h = std::getenv("CODEX_HOME"); h && *h) return h;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return {};
  return (fs::path(home) / ".codex").string();
}

std::vector<fs::path> StorageFolders(const fs::path& root) {
  return {root / "sessions", root / "archived_sessions"};
}

// Both sides are resolved first, so links and ".." cannot disguise the location. A path that does
// not exist is judged by its spelling alone; any other failure to resolve means no.
bool InsideStorage(const fs::path& path, const std::vector<fs::path>& folders) {
  bool missing = false;
  fs::path p = Resolve(path, missing);
  if (p.empty()) {
    if (!missing) return false;
    p = path.lexically_normal();
  }
  for (const auto& folder : folders) {
    bool folder_missing = false;
    fs::path f = Resolve(folder, folder_missing);
    if (f.empty()) f = folder.lexically_normal();
    // Compares whole components: "/h/sessions2/a" relative to "/h/sessions" is "../sessions2/a"
    // and is refused, where a string prefix test would accept it.
    fs::path rel = p.lexically_relative(f);
    if (rel.empty() || rel.is_absolute() || rel == ".") continue;
    if (*rel.begin() == "..") continue;
    return true;
  }
  return false;
}

// Folders are searched in order, so a live session wins over an archived one. An empty string
// means not found.
base::Result<std::string> FindRollout(const std::vector<fs::path>& folders,
                                      const std::string& session_id) {
  // For the ID "b" the dash rules out "x-ab.jsonl" but not "x-a-b.jsonl"; CopyRollout's header
  // check settles the latter.
  const std::string suffix = "-" + session_id + ".jsonl";
  for (const auto& f : folders) {
    std::string found;
    if (auto s = Walk(f, suffix, found); !s)
      return base::Fail(base::Wrap("find Codex session", s.error()));
    if (!found.empty()) return found;
  }
  return std::string();
}

base::Status CopyRollout(state::Store& store, const std::string& session_id,
                         const std::string& transcript_path) {
  // The ID becomes part of a file name below, so it must not contain a path.
  if (!state::IsPlainFileName(session_id)) return base::Fail("copy Codex session: invalid session");
  std::optional<state::SessionRecord> rec;
  if (auto r = store.LoadSessionRecord(session_id); r) rec = std::move(*r);
  std::string root =
      rec && !rec->codex_storage_root.empty() ? rec->codex_storage_root : CodexHome();
  if (root.empty()) return {};
  const auto folders = StorageFolders(root);
  std::string path = transcript_path;
  if (!path.empty()) {
    if (!fs::path(path).is_absolute())
      return base::Fail("copy Codex session: transcript path must be absolute");
    if (!InsideStorage(path, folders))
      return base::Fail("copy Codex session: transcript outside Codex storage");
    struct stat st;
    // A transcript that is gone, perhaps moved to the archive, is looked up by ID instead.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) path.clear();
  }
  if (path.empty()) {
    path = TRY(FindRollout(folders, session_id));
    if (path.empty()) return {};
  }
  // Repeated because `path` may now come from the search, or may have passed earlier by spelling
  // alone.
  if (!InsideStorage(path, folders))
    return base::Fail("copy Codex session: transcript outside Codex storage");

  // Non-blocking open and a check on the descriptor: a FIFO or device in
  // the storage folder must neither hang the hook nor be copied.
  auto opened = OpenRegularFile(path);
  if (!opened) {
    if (opened.error().Is(ErrNotRegularFile()))
      return base::Fail("copy Codex session: transcript is not a regular file");
    return base::Fail(opened.error());
  }
  if (!*opened) return {};
  const int fd = (*opened)->fd();
  {
    LineReader header(fd, kMaxRolloutLine);
    std::string_view line;
    auto got = header.Next(line);
    if (!got || !*got) return base::Fail("copy Codex session: missing rollout header");
    auto j = json::Parse(line);
    bool ok = false;
    if (j && j->is_object()) {
      auto type = json::Text(*j, "type");
      auto payload = json::Object(*j, "payload");
      if (type && payload && *type == "session_meta" && *payload) {
        auto id = json::Text(**payload, "id");
        ok = id && *id == session_id;
      }
    }
    if (!ok) return base::Fail("copy Codex session: rollout session ID mismatch");
  }
  // Saved only after the header matched, so a wrong file cannot fix the root for later copies.
  if (auto s = SaveStorageRoot(store, rec, root); !s)
    return base::Fail(base::Wrap("copy Codex session: save storage root", s.error()));

  // The header reader moved the shared offset; without the rewind the copy would lack its
  // beginning.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek " + path, errno));
  fs::path raw = TRY(store.EnsureDir("raw", 0700));
  // Written under a temporary name and renamed at the end, so a failed copy leaves an earlier one
  // intact.
  std::string tmpl = (raw / ".codex-session-XXXXXX").string();
  int out = ::mkstemp(tmpl.data());
  if (out < 0) return base::Fail(base::ErrnoError("create temporary file", errno));
  bool renamed = false;
  auto cleanup = [&] {
    if (out >= 0) ::close(out);
    if (!renamed) ::unlink(tmpl.c_str());
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close and unlink in cleanup may overwrite errno.
      int err = errno;
      cleanup();
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    // write may take only part: after 40000 of 65536 bytes the next round sends the remaining
    // 25536.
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
  int closing = out;
  // Cleared before closing, so that cleanup after a failed close does not close the same number
  // twice.
  out = -1;
  if (::close(closing) != 0) {
    int err = errno;
    cleanup();
    return base::Fail(base::ErrnoError("close " + tmpl, err));
  }
  fs::path target = state::RawSessionPath(raw, session_id);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    cleanup();
    return base::Fail(base::ErrnoError("rename " + target.string(), err));
  }
  renamed = true;
  return {};
}

base::Status Adapter::CopySessionData(state::Store& store, const agent::SessionLocation& loc) {
  return CopyRollout(store, loc.session_id, loc.transcript_path);
}

}  // namespace qb::trace::adapters::codex
