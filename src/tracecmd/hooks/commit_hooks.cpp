#include "tracecmd/hooks/commit_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/scope.h"
#include "frame/repository_config.h"
#include "trace/attribution/commit.h"
#include "trace/attribution/edit.h"
#include "trace/git/merge_lines.h"
#include "trace/git/trailers.h"
#include "trace/state/records.h"
#include "tracecmd/hooks/recommitted.h"
#include "tracecmd/hooks/shell_attribution.h"
#include "tracecmd/hooks/store_notice.h"
#include "tracecmd/hooks/worktree_file.h"

namespace qb::tracecmd::hooks {

namespace fs = std::filesystem;
using trace::state::AILineAttribution;
using trace::state::Store;

bool ArgsAmend(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    // git takes a long option by any prefix that names one option only.
    if (a.size() >= 4 && std::string_view("--amend").starts_with(a)) return true;
  }
  return false;
}

namespace {

std::optional<std::string> ReadProcFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

GitCommit ClassifyGitArgs(const std::vector<std::string>& argv, std::string_view reflog_action) {
  if (ArgsAmend(argv)) return GitCommit::kAmend;
  // The first word after git's own options names the command; an alias or
  // another command (a rebase's sequencer, cherry-pick, merge) says nothing.
  static constexpr std::string_view kWithValue[] = {
      "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue)) {
      ++i;
      continue;
    }
    if (a.starts_with('-')) continue;
    // A rebase runs `git commit` for its rewords and says so in the reflog
    // action it exports; such a commit is told by its date.
    if (a == "commit" && reflog_action.empty()) return GitCommit::kNew;
    return GitCommit::kUnknown;
  }
  return GitCommit::kUnknown;
}

GitCommit CommittingGit() {
  // The hook script runs us and git runs the script: the first git among
  // our ancestors is the one making the commit. Without /proc nothing is
  // known.
  const char* action = std::getenv("GIT_REFLOG_ACTION");
  pid_t pid = ::getppid();
  for (int depth = 0; depth < 8 && pid > 1; ++depth) {
    std::string dir = "/proc/" + std::to_string(pid);
    auto cmdline = ReadProcFile(dir + "/cmdline");
    auto stat = ReadProcFile(dir + "/stat");
    if (!cmdline || !stat) return GitCommit::kUnknown;
    std::vector<std::string> argv;
    for (size_t start = 0; start < cmdline->size();) {
      size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      argv.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
    if (!argv.empty() && fs::path(argv[0]).filename() == "git") {
      return ClassifyGitArgs(argv, action ? action : "");
    }
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return GitCommit::kUnknown;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(fields >> state >> ppid)) return GitCommit::kUnknown;
    pid = static_cast<pid_t>(ppid);
  }
  return GitCommit::kUnknown;
}

bool IsAmendOfHead(trace::git::Client& client, const fs::path& root, base::TimePoint now) {
  const char* env = std::getenv("GIT_AUTHOR_DATE");
  if (!env || env[0] != '@') return false;
  std::string_view text(env + 1);
  text = text.substr(0, text.find(' '));
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  // git exports the author date to commit-msg for every commit: an amend
  // keeps HEAD's date, a new commit is dated now or as the user says. A
  // plain `git commit` is told by its arguments at any age. Where the
  // committing git is not seen, a commit within HEAD's author second counts
  // as new (one made right after HEAD would otherwise pass for an amend)
  // and an older date as an amend.
  switch (CommittingGit()) {
    case GitCommit::kNew:
      return false;
    case GitCommit::kAmend:
      break;
    case GitCommit::kUnknown: {
      auto now_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      if (seconds > now_seconds - kAmendAge.count()) return false;
      break;
    }
  }
  auto head = client.HeadAuthorTime(root.string());
  return head && head->seconds == seconds;
}

Holding HoldsOpenLines(const trace::state::OpenLines* open, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed) {
  // A file pending without open lines (an edit that only moved lines) has
  // nothing to tell the commit by.
  if (!open || open->Empty()) return Holding::kUntold;
  // A blank line is anyone's: it tells no more than an edit without lines.
  static const std::string blank = trace::attribution::Fingerprint("");
  bool blanks = false;
  for (const std::string& f : added)
    if (open->added.Count(f) > 0) {
      if (f != blank) return Holding::kLines;
      blanks = true;
    }
  for (const std::string& f : removed)
    if (open->removed.Count(f) > 0) {
      if (f != blank) return Holding::kLines;
      blanks = true;
    }
  return blanks ? Holding::kUntold : Holding::kNone;
}

std::vector<std::string> MatchSessionsToFiles(const std::vector<AILineAttribution>& ledgers,
                                              const std::vector<std::string>& files,
                                              const HoldsLines& holds) {
  struct Owner {
    const std::string* session_id = nullptr;
    base::TimePoint at;
  };
  std::vector<std::string> wanted = files;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Every session whose lines a file holds is the commit's: two assistants
  // may have written one file. The latest edit decides only among those
  // that have nothing to tell.
  std::vector<Owner> untold(wanted.size());
  std::vector<bool> held(wanted.size(), false);
  std::set<std::string> ids;
  // Both sides are sorted: one merge per ledger instead of a lookup per
  // pending file (a commit-msg may see hundreds of ledgers of thousands).
  for (const AILineAttribution& ledger : ledgers) {
    auto it = ledger.pending.begin();
    size_t i = 0;
    while (it != ledger.pending.end() && i < wanted.size()) {
      int cmp = it->first.compare(wanted[i]);
      if (cmp < 0) {
        ++it;
        continue;
      }
      if (cmp > 0) {
        ++i;
        continue;
      }
      const Holding h = holds ? holds(ledger, it->first) : Holding::kUntold;
      if (h == Holding::kLines) {
        ids.insert(ledger.session_id);
        held[i] = true;
      } else if (h == Holding::kUntold) {
        Owner& o = untold[i];
        const base::TimePoint at = it->second.at;
        if (!o.session_id || at > o.at || (at == o.at && ledger.session_id < *o.session_id))
          o = {&ledger.session_id, at};
      }
      ++it;
      ++i;
    }
  }
  for (size_t i = 0; i < wanted.size(); ++i)
    if (!held[i] && untold[i].session_id) ids.insert(*untold[i].session_id);
  return {ids.begin(), ids.end()};
}

std::vector<std::string> MergeSessionIDs(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

bool NamesTrailerKey(std::string_view message) {
  const std::string_view key = trace::state::kTrailerKey;
  for (size_t at = message.find(key); at != std::string_view::npos;
       at = message.find(key, at + 1)) {
    size_t line = message.rfind('\n', at);
    line = line == std::string_view::npos ? 0 : line + 1;
    std::string_view before = message.substr(line, at - line);
    // git indents the messages of the commits a squash merge takes in:
    // such a line quotes a trailer of another commit.
    bool indented = !before.empty() && before.find_first_not_of(" \t") == std::string_view::npos;
    if (!indented) return true;
  }
  return false;
}

std::optional<std::string> WithTrailer(std::string_view message,
                                       const std::vector<std::string>& ids,
                                       const base::Logger& log) {
  // With `commit -v` git cuts everything from its scissors line on, so the
  // trailer must go above it; the diff below it is no part of the message.
  size_t cut = message.size();
  if (message.starts_with(kScissorsLine)) {
    cut = 0;
  } else if (size_t at = message.find("\n" + std::string(kScissorsLine));
             at != std::string_view::npos) {
    cut = at + 1;
  }
  std::string_view head = message.substr(0, cut), tail = message.substr(cut);
  if (NamesTrailerKey(head)) return std::nullopt;
  std::string trailer = trace::state::FormatSessionsTrailer(ids, log);
  if (trailer.empty()) return std::nullopt;
  // Into the trailer block the message has (a sign-off, a co-author), so
  // that git still reads those lines as trailers; else a paragraph of its
  // own. What follows the message proper (comments, empty lines) stays
  // below it.
  trace::git::MessageTrailers block = trace::git::FindTrailers(head);
  std::string_view text = head.substr(0, block.end);
  std::string_view after = head.substr(block.end);
  while (after.starts_with('\n')) after.remove_prefix(1);
  std::string out;
  if (block.Empty()) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    out = std::string(text) + "\n\n";
  } else {
    out = std::string(text);
    if (!out.ends_with('\n')) out += '\n';
  }
  out += trailer;
  out += "\n";
  out += after;
  out += tail;
  return out;
}

base::Status AppendTrailer(const fs::path& message_file, const std::vector<std::string>& ids,
                           const base::Logger& log) {
  auto text = base::ReadFile(message_file);
  if (!text) return base::Fail(base::Wrap("read commit message", text.error()));
  auto updated = WithTrailer(*text, ids, log);
  if (!updated) return base::Ok();
  // Rewritten in place: git reads the file back by its name, and its mode
  // stays as git made it.
  int fd = ::open(message_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + message_file.string(), errno));
  base::ScopeExit close_fd([&] { ::close(fd); });
  std::string_view rest = *updated;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + message_file.string(), errno));
    }
    rest.remove_prefix(size_t(n));
  }
  return base::Ok();
}

namespace {

std::string Joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::vector<std::string> CommitFiles(trace::git::Client& client, const fs::path& root,
                                     const std::string& sha) {
  return client.CommitPaths(root.string(), sha);
}

const trace::state::OpenLines* OpenLinesOf(const AILineAttribution& ledger,
                                           const std::string& path) {
  auto it = ledger.open.find(path);
  return it == ledger.open.end() ? nullptr : &it->second;
}

// Matching needs no ledger's entries but those of the commit's files, and
// names only sessions some of whose lines the commit holds: a file that a
// session has pending may be committed without them.
std::vector<std::string> DeriveSessionIDsForCommit(trace::git::Client& client, const Store& store,
                                                   const fs::path& root, const std::string& sha,
                                                   const std::vector<std::string>& files) {
  if (files.empty()) return {};
  auto ledgers = store.LoadAllAILineAttributions(files);
  if (!ledgers || ledgers->empty()) return {};
  // The commit's lines of each file, as fingerprints.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> lines;
  if (auto all = client.CommitLines(root.string(), sha)) {
    for (const trace::git::FileLines& f : *all) {
      auto& [added, removed] = lines[f.path];
      for (const std::string& l : f.added) added.push_back(trace::attribution::Fingerprint(l));
      for (const std::string& l : f.removed) removed.push_back(trace::attribution::Fingerprint(l));
    }
  }
  return MatchSessionsToFiles(
      *ledgers, files, [&](const AILineAttribution& ledger, const std::string& path) {
        auto fl = lines.find(path);
        if (fl == lines.end()) return HoldsOpenLines(nullptr, {}, {});
        return HoldsOpenLines(OpenLinesOf(ledger, path), fl->second.first, fl->second.second);
      });
}

// For commit-msg: whether the staged change of a file (HEAD to the index)
// holds some of a session's open lines there. The files that some session
// has pending with open lines are read at once: HEAD's versions in one git
// process, the staged ones in two, each file by itself only when a batch
// fails.
class StagedChanges {
 public:
  StagedChanges(trace::git::Client& client, const fs::path& root,
                const std::vector<AILineAttribution>& ledgers,
                const std::vector<std::string>& staged) {
    std::set<std::string> wanted(staged.begin(), staged.end()), paths;
    for (const AILineAttribution& ledger : ledgers)
      for (const auto& [path, edit] : ledger.pending)
        if (wanted.contains(path) && OpenLinesOf(ledger, path) &&
            !OpenLinesOf(ledger, path)->Empty())
          paths.insert(path);
    if (paths.empty()) return;
    const std::string dir = root.string();
    const std::vector<std::string> list(paths.begin(), paths.end());
    trace::git::FileContents head;
    if (auto all = client.FilesAt(dir, "HEAD", list))
      head = std::move(*all);
    else
      for (const std::string& p : list)
        if (auto one = client.FileAt(dir, "HEAD", p)) head[p] = std::move(*one);
    std::map<std::string, std::string> index;
    auto blobs = [&]() -> base::Result<std::map<std::string, std::string>> {
      auto listing = TRY(client.SnapshotIndexOf(dir, trace::git::StagedKinds::kFilesAndLinks));
      std::map<std::string, std::string> ids;
      for (const std::string& p : list)
        if (auto it = listing.find(p); it != listing.end()) ids[p] = it->second;
      return client.IndexBlobs(dir, ids);
    }();
    if (blobs)
      index = std::move(*blobs);
    else
      for (const std::string& p : list)
        if (auto one = client.IndexFile(dir, p)) index[p] = std::move(*one);
    for (const std::string& p : list) {
      auto h = head.find(p);
      auto i = index.find(p);
      edits_.emplace(p, trace::attribution::ComputeEdit(
                            h != head.end() && h->second ? *h->second : std::string_view(),
                            i != index.end() ? i->second : std::string_view()));
    }
  }
  Holding Holds(const AILineAttribution& ledger, const std::string& path) const {
    auto it = edits_.find(path);
    if (it == edits_.end()) return HoldsOpenLines(OpenLinesOf(ledger, path), {}, {});
    return HoldsOpenLines(OpenLinesOf(ledger, path), it->second.added, it->second.removed);
  }

 private:
  std::map<std::string, trace::attribution::Edit> edits_;
};

// `given` are the commit's lines where the caller has read them (a
// merge's own), else they are read here.
base::Status SettleCommitFiles(trace::git::Client& client, const Store& store, const fs::path& root,
                               const std::string& sha, const std::vector<std::string>& files,
                               const std::vector<std::string>& session_ids,
                               const std::vector<trace::git::FileLines>* given = nullptr);

// The commits that a `git merge --squash` being committed takes in: git
// lists them in SQUASH_MSG as "commit <id>" lines (the message the user
// edits is another file).
std::vector<std::string> SquashedCommits(const fs::path& git_dir) {
  auto text = base::ReadFile(git_dir / "SQUASH_MSG");
  if (!text) return {};
  std::vector<std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("commit ")) continue;
    std::string_view id = line.substr(7);
    id = id.substr(0, id.find(' '));
    if ((id.size() == 40 || id.size() == 64) &&
        id.find_first_not_of("0123456789abcdef") == std::string_view::npos)
      out.emplace_back(id);
  }
  return out;
}

// The sessions of the squashed commits whose committed lines the staged
// change still adds: their lines were settled by the commits of the merged
// branch, so no session has them pending any more.
std::vector<std::string> SquashedSessions(trace::git::Client& client, const Store& store,
                                          const fs::path& root,
                                          const std::vector<std::string>& squashed,
                                          const std::vector<std::string>& staged,
                                          const base::Logger& log) {
  if (squashed.empty() || staged.empty()) return {};
  auto records = store.LoadAllCommitRecords();
  if (!records) return {};
  std::set<std::string> wanted(squashed.begin(), squashed.end()), candidates;
  for (const auto& r : *records)
    if (wanted.count(r.sha))
      for (const auto& id : r.AllSessionIDs()) candidates.insert(id);
  if (candidates.empty()) return {};
  // The lines the staged change adds, per file: the index's lines beyond
  // HEAD's. A blank line is anyone's.
  const std::string blank = trace::attribution::Fingerprint("");
  std::map<std::string, std::vector<std::string>> added;
  for (const std::string& path : staged) {
    auto index = client.IndexFile(root.string(), path);
    if (!index) continue;
    trace::state::LineCounts before;
    if (auto head = client.FileAt(root.string(), "HEAD", path); head && *head)
      for (auto& fp : trace::attribution::FingerprintLines(**head)) before.Add(fp);
    for (auto& fp : trace::attribution::FingerprintLines(*index))
      if (!before.Take(fp) && fp != blank) added[path].push_back(std::move(fp));
  }
  std::vector<std::string> out;
  for (const std::string& sid : candidates) {
    AILineAttribution ledger = store.LoadAILineAttribution(sid, staged);
    bool holds = false;
    for (const auto& [path, fps] : added) {
      auto w = ledger.written.find(path);
      if (w == ledger.written.end()) continue;
      for (const auto& fp : fps)
        if (w->second.Count(fp) > 0) {
          holds = true;
          break;
        }
      if (holds) break;
    }
    if (holds) out.push_back(sid);
  }
  if (!out.empty()) log.Debug("squash merge holds the lines of", {{"session_ids", Joined(out)}});
  return out;
}

// Staged files that no session has pending, but that carry a session's
// pending lines under another name: a file moved or copied before the
// commit of the session's edits (`git mv`, or `mv` and `git add -A`). The
// source is the one git's rename and copy detection gives, else a pending
// file at least half of whose lines (blank ones aside) are the session's
// open lines of that file. The lines are recorded in the session's ledger
// under the new name, as the session's when it wrote them, so the commit's
// settling and the push's attribution find them there; a source gone from
// the work tree has its open lines settled. The sessions that own such files.
std::vector<std::string> AdoptMovedFiles(trace::git::Client& client, const Store& store,
                                         const fs::path& root,
                                         const std::vector<AILineAttribution>& staged_ledgers,
                                         const std::vector<std::string>& staged,
                                         const base::Logger& log) {
  std::set<std::string> owned;
  for (const auto& l : staged_ledgers)
    for (const auto& [path, _] : l.pending) owned.insert(path);
  // Only a new path can be a moved or copied file; one git process tells
  // them before any ledger is replayed whole.
  if (owned.size() == staged.size()) return {};
  if (auto edits = store.HasAILineEdits(); !edits || !*edits) return {};
  auto additions = client.StagedAdditions(root.string());
  if (!additions) return {};
  std::vector<std::string> unowned;
  for (const auto& [p, _] : *additions)
    if (!owned.count(p)) unowned.push_back(p);
  if (unowned.empty()) return {};
  auto all = store.LoadAllAILineAttributions();
  if (!all || all->empty()) return {};
  bool any_elsewhere = false;
  for (const auto& l : *all)
    for (const auto& [path, _] : l.pending)
      if (!std::binary_search(unowned.begin(), unowned.end(), path)) any_elsewhere = true;
  if (!any_elsewhere) return {};
  const std::string blank = trace::attribution::Fingerprint("");

  struct Source {
    const AILineAttribution* ledger = nullptr;
    std::string path;
    std::vector<std::string> matched;
    bool by_git = false;
  };
  std::set<std::string> adopted;
  for (const std::string& p : unowned) {
    auto content = client.IndexFile(root.string(), p);
    if (!content) continue;  // not in the index: deleted
    trace::state::LineCounts lines;
    size_t nonblank = 0;
    for (auto& fp : trace::attribution::FingerprintLines(*content)) {
      if (fp == blank) continue;
      ++nonblank;
      lines.Add(fp);
    }
    std::optional<std::string> git_source;
    if (const std::string& from = additions->at(p); !from.empty()) git_source = from;
    std::optional<Source> best;
    for (const AILineAttribution& l : *all) {
      for (const auto& [q, edit] : l.pending) {
        if (q == p || (git_source && q != *git_source)) continue;
        auto open = l.open.find(q);
        Source c{.ledger = &l, .path = q, .by_git = git_source.has_value()};
        if (open != l.open.end()) {
          trace::state::LineCounts left = lines.Clone();
          for (auto& fp : open->second.added.Missing(nullptr))
            if (fp != blank && left.Take(fp)) c.matched.push_back(std::move(fp));
        }
        bool enough = c.by_git ? true : !c.matched.empty() && c.matched.size() * 2 >= nonblank;
        if (!enough) continue;
        auto later = [&](const Source& a, const Source& b) {
          if (a.matched.size() != b.matched.size()) return a.matched.size() > b.matched.size();
          const base::TimePoint ta = a.ledger->pending.at(a.path).at,
                                tb = b.ledger->pending.at(b.path).at;
          if (ta != tb) return ta > tb;
          return a.ledger->session_id < b.ledger->session_id;
        };
        if (!best || later(c, *best)) best = std::move(c);
      }
    }
    if (!best) continue;
    const AILineAttribution& l = *best->ledger;
    trace::state::LineSet moved{.added = best->matched};
    if (best->by_git)
      if (auto open = l.open.find(best->path); open != l.open.end())
        moved.removed = open->second.removed.Missing(nullptr);
    trace::state::EditRecord record{.lines = moved};
    if (auto st = store.RecordEditAt(l.session_id, p, record, l.pending.at(best->path).at); !st) {
      log.Debug("commit-msg: could not record a moved file", {{"error", st.error()}});
      continue;
    }
    // A source gone from the work tree holds none of its open lines now.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root / best->path, ec)))
      if (auto open = l.open.find(best->path); open != l.open.end())
        (void)store.SettleLines(l.session_id, best->path,
                                {.added = open->second.added.Missing(nullptr),
                                 .removed = open->second.removed.Missing(nullptr)});
    log.Debug("staged file carries a session's lines from another path",
              {{"file", p}, {"from", best->path}, {"session_ids", l.session_id}});
    adopted.insert(l.session_id);
  }
  return {adopted.begin(), adopted.end()};
}

// Matching by the lines a merge adds beyond its parents: the lines of the
// merged branch are no session's work in this commit, while a conflict's
// resolution may be.
std::vector<std::string> MergeSessions(const std::vector<AILineAttribution>& ledgers,
                                       const std::vector<trace::git::FileLines>& lines) {
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> fps;
  std::vector<std::string> files;
  for (const trace::git::FileLines& f : lines) {
    files.push_back(f.path);
    auto& [added, removed] = fps[f.path];
    for (const std::string& l : f.added) added.push_back(trace::attribution::Fingerprint(l));
    for (const std::string& l : f.removed) removed.push_back(trace::attribution::Fingerprint(l));
  }
  return MatchSessionsToFiles(ledgers, files,
                              [&](const AILineAttribution& ledger, const std::string& path) {
                                const auto& [added, removed] = fps.at(path);
                                return HoldsOpenLines(OpenLinesOf(ledger, path), added, removed);
                              });
}

// commit-msg for the commit that concludes a merge: the sessions whose lines
// the merge adds beyond its parents.
base::Status MergeCommitMsg(trace::git::Client& client, const Store& store,
                            const frame::GitDirAndRoot& repo, const fs::path& message_file,
                            const base::Logger& log) {
  auto staged = client.StagedFiles(repo.root.string());
  if (!staged) return base::Fail(base::Wrap("get staged files", staged.error()));
  if (auto s = CheckpointActiveShellAttribution(store, repo.root, *staged, log); !s)
    log.Debug("commit-msg: checkpoint active shell attribution failed", {{"error", s.error()}});
  std::vector<std::string> heads = trace::git::MergeHeads(repo.git_dir.string());
  if (staged->empty() || heads.empty()) return base::Ok();
  auto lines = trace::git::StagedMergeLines(client, repo.root.string(), *staged, heads);
  if (!lines) return base::Fail(base::Wrap("read the merge's lines", lines.error()));
  std::vector<std::string> files;
  for (const auto& f : *lines) files.push_back(f.path);
  if (files.empty()) {
    log.Debug("merge in progress adds no lines of its own, no trailer");
    return base::Ok();
  }
  auto ledgers = store.LoadAllAILineAttributions(files);
  if (!ledgers) return base::Fail(base::Wrap("load AI line attributions", ledgers.error()));
  std::vector<std::string> ids = MergeSessions(*ledgers, *lines);
  if (ids.empty()) return base::Ok();
  log.Debug("appending trace sessions trailer to a merge", {{"session_ids", Joined(ids)}});
  return AppendTrailer(message_file, ids, log);
}

base::Status CommitMsg(const fs::path& message_file, const base::Logger& log) {
  auto repo = TRY(frame::FindGitDirAndRoot());
  log.Debug("commit-msg hook invoked", {{"git_dir", repo.git_dir.string()}});
  Store store = trace::state::NewRepoStore(repo.git_dir, repo.root);
  auto client = trace::git::NewGitClient();
  if (frame::IsMergeInProgress(repo.git_dir))
    return MergeCommitMsg(*client, store, repo, message_file, log);
  std::vector<std::string> ids;
  if (IsAmendOfHead(*client, repo.root, std::chrono::system_clock::now())) {
    auto head = client->CommitHeadInfo(repo.root.string());
    if (!head) return base::Fail(base::Wrap("get HEAD commit", head.error()));
    ids = trace::state::ParseSessionIDsFromTrailer(head->message);
    log.Debug("amending HEAD, keeping its trace sessions", {{"session_ids", Joined(ids)}});
  }
  auto staged = client->StagedFiles(repo.root.string());
  if (!staged) return base::Fail(base::Wrap("get staged files", staged.error()));
  if (auto s = CheckpointActiveShellAttribution(store, repo.root, *staged, log); !s)
    log.Debug("commit-msg: checkpoint active shell attribution failed", {{"error", s.error()}});
  // Only the staged files' entries can own anything. With none staged no
  // ledger is replayed, but one that cannot be listed still stops the hook.
  if (staged->empty()) {
    auto edits = store.HasAILineEdits();
    if (!edits) return base::Fail(base::Wrap("load AI line attributions", edits.error()));
  } else {
    auto ledgers = store.LoadAllAILineAttributions(*staged);
    if (!ledgers) return base::Fail(base::Wrap("load AI line attributions", ledgers.error()));
    StagedChanges changes(*client, repo.root, *ledgers, *staged);
    if (!ledgers->empty())
      ids = MergeSessionIDs(
          ids, MatchSessionsToFiles(*ledgers, *staged,
                                    [&](const AILineAttribution& ledger, const std::string& path) {
                                      return changes.Holds(ledger, path);
                                    }));
    ids = MergeSessionIDs(ids, AdoptMovedFiles(*client, store, repo.root, *ledgers, *staged, log));
    // A squash merge carries lines that the merged commits already settled.
    ids = MergeSessionIDs(ids, SquashedSessions(*client, store, repo.root,
                                                SquashedCommits(repo.git_dir), *staged, log));
    // Lines settled by a commit that is gone from this history (a reset, a
    // cherry-pick without commit) and committed again.
    ids = MergeSessionIDs(ids,
                          RecommittedSessions(*client, store, repo.root, *ledgers, *staged, log));
  }
  if (ids.empty()) return base::Ok();
  log.Debug("appending trace sessions trailer", {{"session_ids", Joined(ids)}});
  return AppendTrailer(message_file, ids, log);
}

base::Status PostCommit(const base::Logger& log) {
  auto repo = TRY(frame::FindGitDirAndRoot());
  log.Debug("post-commit hook invoked", {{"git_dir", repo.git_dir.string()}});
  Store store = trace::state::NewRepoStore(repo.git_dir, repo.root);
  auto client = trace::git::NewGitClient();
  // The commit's files matter only when some ledger edits a file (or the
  // folder cannot be listed, and the ledgers may still be read): then they
  // come with HEAD from one git process, else HEAD alone.
  auto edits = store.HasAILineEdits();
  bool ledgers = !edits || *edits;
  std::vector<std::string> files;
  auto head = [&]() -> base::Result<trace::git::HeadInfo> {
    if (!ledgers) return client->CommitHeadInfo(repo.root.string());
    auto with_paths = TRY(client->CommitHeadWithPaths(repo.root.string()));
    files = std::move(with_paths.paths);
    return std::move(with_paths.info);
  }();
  if (!head) return base::Fail(base::Wrap("get commit info", head.error()));
  if (auto s = AdvanceActiveShellHead(store, repo.root, head->sha); !s)
    log.Debug("post-commit: advance active shell HEAD failed", {{"error", s.error()}});
  const bool merge = head->parents.size() > 1;
  std::vector<std::string> ids = trace::state::ParseSessionIDsFromTrailer(head->message);
  // A merge's own lines are those beyond all its parents: only they are
  // matched and settled.
  std::optional<std::vector<trace::git::FileLines>> merge_lines;
  if (merge && (!ids.empty() || (edits && *edits))) {
    // Unread, a merge its trailer names is still recorded, with nothing
    // settled.
    auto read = trace::git::MergeCommitLines(*client, repo.root.string(), head->sha);
    if (!read) log.Debug("could not read the merge's lines", {{"error", read.error()}});
    merge_lines = read ? std::move(*read) : std::vector<trace::git::FileLines>{};
    for (const auto& f : *merge_lines) files.push_back(f.path);
    if (ids.empty() && !files.empty()) {
      auto all = store.LoadAllAILineAttributions(files);
      if (all && !all->empty()) ids = MergeSessions(*all, *merge_lines);
    }
  }
  if (merge && ids.empty()) {
    log.Debug("merge commit, skipping record", {{"sha", head->sha}});
    return base::Ok();
  }
  if (!merge && ids.empty() && edits && *edits)
    ids = DeriveSessionIDsForCommit(*client, store, repo.root, head->sha, files);
  log.Debug("recording commit", {{"sha", head->sha}, {"session_ids", Joined(ids)}});
  trace::state::CommitRecord record{.sha = head->sha,
                                    .message = head->message,
                                    .session_ids = ids,
                                    .timestamp = trace::state::NowTimestamp()};
  if (auto s = store.SaveCommitRecord(record); !s)
    return base::Fail(base::Wrap("save commit record", s.error()));
  // Without a ledger that edits, no session has anything pending to settle.
  if (!ids.empty() && ledgers)
    TRY(SettleCommitFiles(*client, store, repo.root, head->sha, files, ids,
                          merge_lines ? &*merge_lines : nullptr));
  log.Info("commit record saved", {{"sha", head->sha}});
  return base::Ok();
}

base::Status PostRewrite(std::istream& in, const base::Logger& log) {
  auto repo = TRY(frame::FindGitDirAndRoot());
  log.Debug("post-rewrite hook invoked", {{"git_dir", repo.git_dir.string()}});
  Store store = trace::state::NewRepoStore(repo.git_dir, repo.root);
  auto records = store.LoadAllCommitRecords();
  if (!records) return base::Fail(base::Wrap("load commit records", records.error()));
  std::map<std::string, trace::state::CommitRecord> by_sha;
  for (auto& r : *records) by_sha[r.sha] = std::move(r);
  auto rewrites = ReadRewriteList(in);
  if (!rewrites) return base::Fail(base::Wrap("read rewritten commits", rewrites.error()));
  std::map<std::string, std::vector<std::string>> carried;
  for (const Rewrite& rw : *rewrites) {
    auto it = by_sha.find(rw.old_sha);
    if (it == by_sha.end() || it->second.session_ids.empty()) continue;
    auto& list = carried[rw.new_sha];
    list.insert(list.end(), it->second.session_ids.begin(), it->second.session_ids.end());
  }
  for (const auto& [sha, ids] : carried) {
    auto it = by_sha.find(sha);
    if (it == by_sha.end()) {
      log.Debug("no record for rewritten commit, skipping", {{"sha", sha}});
      continue;
    }
    std::vector<std::string> merged = MergeSessionIDs(it->second.session_ids, ids);
    if (merged.size() == it->second.session_ids.size()) continue;
    log.Debug("carrying sessions over to rewritten commit",
              {{"sha", sha}, {"session_ids", Joined(merged)}});
    it->second.session_ids = merged;
    if (auto s = store.SaveCommitRecord(it->second); !s)
      return base::Fail(base::Wrap("save commit record " + sha, s.error()));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Rewrite>> ReadRewriteList(std::istream& in) {
  constexpr size_t kMaxLine = 64 * 1024;
  if (&in == &std::cin && ::isatty(0)) return std::vector<Rewrite>();
  std::vector<Rewrite> out;
  std::string line;
  auto finish = [&] {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t start = 0;
      while (start < rest.size() && std::isspace(static_cast<unsigned char>(rest[start]))) ++start;
      rest.remove_prefix(start);
      if (rest.empty()) break;
      size_t end = 0;
      while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (fields.size() >= 2) out.push_back({std::string(fields[0]), std::string(fields[1])});
    line.clear();
  };
  std::streambuf* buf = in.rdbuf();
  if (!buf) return out;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    if (c == '\n') {
      finish();
      continue;
    }
    if (line.size() >= kMaxLine) return base::Fail("line longer than 64 KiB");
    line += char(c);
  }
  if (!line.empty()) finish();
  return out;
}

base::Status SettleCommittedLines(trace::git::Client& client, const Store& store,
                                  const fs::path& root, const std::string& sha,
                                  const std::vector<std::string>& session_ids) {
  return SettleCommitFiles(client, store, root, sha, CommitFiles(client, root, sha), session_ids);
}

namespace {

// A committed file as the settling compares it: its work-tree content, and
// whether the commit holds the same bytes.
struct CommittedFile {
  std::string worktree;
  bool clean = false;
};

// Reads the files of `paths` that `known` lacks: the committed contents in
// one git process, each file by itself only when that fails.
void ReadCommittedFiles(trace::git::Client& client, const fs::path& root, const std::string& sha,
                        const std::vector<std::string>& paths,
                        std::map<std::string, CommittedFile>& known) {
  std::vector<std::string> wanted;
  for (const std::string& p : paths)
    if (!known.contains(p)) wanted.push_back(p);
  if (wanted.empty()) return;
  auto at = client.FilesAt(root.string(), sha, wanted);
  for (const std::string& p : wanted) {
    auto read = ReadWorktreeEntry(root / p);
    CommittedFile f{.worktree = read && *read ? std::move(**read) : ""};
    if (at) {
      auto it = at->find(p);
      f.clean = it != at->end() && it->second && *it->second == f.worktree;
    } else {
      auto one = client.FileAt(root.string(), sha, p);
      f.clean = one && *one && **one == f.worktree;
    }
    known.emplace(p, std::move(f));
  }
}

base::Status SettleCommitFiles(trace::git::Client& client, const Store& store, const fs::path& root,
                               const std::string& sha, const std::vector<std::string>& files,
                               const std::vector<std::string>& session_ids,
                               const std::vector<trace::git::FileLines>* given) {
  if (files.empty()) return base::Ok();
  std::map<std::string, trace::git::FileLines> lines;
  if (given)
    for (const auto& f : *given) lines[f.path] = f;
  else if (auto all = client.CommitLines(root.string(), sha))
    for (auto& f : *all) lines[f.path] = std::move(f);
  std::map<std::string, CommittedFile> committed;
  for (const std::string& sid : session_ids) {
    // Each session's ledger is replayed after the one before has been
    // marked: a session named twice sees its own first marks.
    AILineAttribution ledger = store.LoadOpenWork(sid, files);
    std::vector<std::string> pending;
    for (const std::string& path : files)
      if (ledger.pending.contains(path)) pending.push_back(path);
    ReadCommittedFiles(client, root, sha, pending, committed);
    std::vector<trace::attribution::SettleFile> inputs;
    for (const std::string& path : pending) {
      const CommittedFile& file = committed.at(path);
      auto open = ledger.open.find(path);
      auto fl = lines.find(path);
      inputs.push_back({.open = open == ledger.open.end() ? nullptr : &open->second,
                        .worktree = file.worktree,
                        .clean = file.clean,
                        .file_lines = fl == lines.end() ? nullptr : &fl->second});
    }
    std::vector<trace::state::LineSet> answers = trace::attribution::SettleFiles(inputs);
    std::map<std::string, trace::state::LineSet> settled;
    for (size_t i = 0; i < pending.size(); ++i) settled[pending[i]] = std::move(answers[i]);
    if (auto s = store.MarkCommitted(sid, sha, settled, ledger.pending); !s)
      return base::Fail(base::Wrap("mark attribution committed for session " + sid, s.error()));
  }
  return base::Ok();
}

}  // namespace

base::Status HandleCommitMsgHook(const base::Context&, const fs::path& message_file,
                                 const base::Logger& log) {
  if (auto s = CommitMsg(message_file, log); !s)
    log.Debug("commit-msg hook failed", {{"error", s.error()}});
  return base::Ok();
}

base::Status HandlePostCommitHook(const base::Context&, const base::Logger& log) {
  if (auto s = PostCommit(log); !s) {
    // git shows what a hook writes to standard error: the commit is made,
    // and its lines are lost to the trace unless the user hears of it.
    if (IsStoreUnwritable(s.error()))
      log.Warn(
          "the trace store cannot be written: this commit is not recorded, and the lines "
          "sessions wrote in it will not be attested",
          {{"error", s.error()}});
    else
      log.Debug("post-commit hook failed", {{"error", s.error()}});
  }
  return base::Ok();
}

base::Status HandlePostRewriteHook(const base::Logger& log, std::istream& in) {
  if (auto s = PostRewrite(in, log); !s)
    log.Debug("post-rewrite hook failed", {{"error", s.error()}});
  return base::Ok();
}

}  // namespace qb::tracecmd::hooks
