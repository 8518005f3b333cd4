#include "tracecmd/push/evidence.h"
#include "tracecmd/push/text.h"

#include <algorithm>
#include <new>
#include <set>

#include "base/hash.h"
#include "base/regular_file.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/registry.h"
#include "trace/git/run.h"
#include "trace/state/fsio.h"
#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::push {

namespace git = trace::git;
namespace session = materials::ai::session;
using trace::state::CommitRecord;

namespace {

bool NamesDirectly(const CommitRecord& r, const std::string& sid) {
  return std::find(r.session_ids.begin(), r.session_ids.end(), sid) != r.session_ids.end();
}

std::vector<std::string> OwnSHAs(const std::string& sid, const std::vector<CommitRecord>& records) {
  std::vector<std::string> own;
  for (const auto& r : records)
    if (NamesDirectly(r, sid)) own.push_back(r.sha);
  return own;
}

// Sessions whose transcript could not be read, each with what was read: a
// transcript that fails the same way at every push (no valid time stamp
// on any line, say) is reported once and then left out quietly until its
// content or the failure changes.
class UnreadableSessions {
 public:
  explicit UnreadableSessions(const trace::state::Store& store)
      : path_(store.TraceDir() / "unreadable-sessions.json") {
    auto text = trace::state::ReadNoFollow(path_);
    if (!text) return;
    auto j = base::Json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    for (const auto& [sid, key] : j.items())
      if (key.is_string()) known_[sid] = key.get<std::string>();
  }

  // The session's failure: the digest of its raw copy with the error text.
  static std::string KeyOf(const std::string& raw_dir, const std::string& sid,
                           const std::string& error) {
    base::Sha256 h;
    auto f =
        base::RegularFile::Open(trace::state::RawSessionPath(raw_dir, sid), {.no_follow = true});
    if (f) {
      std::string buf(1 << 16, '\0');
      for (;;) {
        ssize_t n = ::read(f->fd(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        h.Update(std::string_view(buf.data(), size_t(n)));
      }
    }
    h.Update("\n");
    h.Update(error);
    return h.HexDigest();
  }

  // True when the same failure was reported before; records it otherwise.
  bool Seen(const std::string& sid, const std::string& key) {
    auto [it, fresh] = known_.try_emplace(sid, key);
    if (!fresh && it->second == key) return true;
    it->second = key;
    changed_ = true;
    return false;
  }
  void Readable(const std::string& sid) { changed_ = known_.erase(sid) > 0 || changed_; }

  void Save(const base::Logger& log) const {
    if (!changed_) return;
    base::Status s;
    if (known_.empty()) {
      s = trace::state::RemoveIfExists(path_);
    } else {
      base::Json j = base::Json::object();
      for (const auto& [sid, key] : known_) j[sid] = key;
      s = trace::state::WriteAtomic(path_, j.dump());
    }
    if (!s) log.Debug("could not record the unreadable sessions", {{"error", s.error()}});
  }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> known_;
  bool changed_ = false;
};

// The ranges of both, in line order, neighbours of one attribution joined.
std::vector<session::LineRange> JoinRanges(std::vector<session::LineRange> a,
                                           const std::vector<session::LineRange>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::stable_sort(a.begin(), a.end(), [](const auto& x, const auto& y) {
    return x.start != y.start ? x.start < y.start : x.end < y.end;
  });
  std::vector<session::LineRange> out;
  for (auto& r : a) {
    if (!out.empty() && out.back().attribution.view() == r.attribution.view() &&
        r.start <= out.back().end + 1) {
      out.back().end = std::max(out.back().end, r.end);
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// `from`'s lines counted into `into`, the same file under its later name:
// the session created it if either entry says so.
void FoldInto(session::FileChange& into, session::FileChange&& from) {
  into.lines_added += from.lines_added;
  into.lines_removed += from.lines_removed;
  into.ai_lines_added += from.ai_lines_added;
  into.ai_lines_removed += from.ai_lines_removed;
  into.human_lines_added += from.human_lines_added;
  into.human_lines_removed += from.human_lines_removed;
  if (from.status == "created" && into.status != "deleted") into.status = "created";
  if (from.attribution == "ai") into.attribution = "ai";
  into.line_ranges = JoinRanges(std::move(into.line_ranges), from.line_ranges);
  for (auto& sid : from.session_ids)
    if (std::find(into.session_ids.begin(), into.session_ids.end(), sid) == into.session_ids.end())
      into.session_ids.push_back(std::move(sid));
}

// Each file under its name in the pushed commit (a file moved after the
// session's commits, a folder renamed); a file the list also holds under
// that name (edited again after the move) is one entry with the lines of
// both.
void ListAtPushedPaths(session::CodeChanges& changes,
                       const std::vector<std::pair<std::string, std::string>>& at_head) {
  std::map<std::string, std::string> moved;
  for (const auto& [path, now] : at_head)
    if (now != path) moved.emplace(path, now);
  if (moved.empty()) return;
  std::map<std::string, size_t> listed;  // path → its entry
  for (size_t i = 0; i < changes.files.size(); ++i) listed.emplace(changes.files[i].path, i);
  std::vector<bool> folded(changes.files.size(), false);
  for (size_t i = 0; i < changes.files.size(); ++i) {
    auto it = moved.find(changes.files[i].path);
    if (it == moved.end()) continue;
    auto at = listed.find(it->second);
    if (at == listed.end()) {
      listed.emplace(it->second, i);
      changes.files[i].path = it->second;
    } else if (at->second != i && !moved.count(changes.files[at->second].path)) {
      FoldInto(changes.files[at->second], std::move(changes.files[i]));
      folded[i] = true;
    }
  }
  if (std::find(folded.begin(), folded.end(), true) == folded.end()) return;
  std::vector<session::FileChange> kept;
  for (size_t i = 0; i < changes.files.size(); ++i)
    if (!folded[i]) kept.push_back(std::move(changes.files[i]));
  changes.files = std::move(kept);
  changes.files_created = changes.files_modified = changes.files_deleted = 0;
  for (const auto& f : changes.files) {
    if (f.status == "created")
      ++changes.files_created;
    else if (f.status == "deleted")
      ++changes.files_deleted;
    else
      ++changes.files_modified;
  }
}

// A checkout's repository (git's common folder) and its top folder; empty
// when git does not answer for the folder (one removed since, say).
std::vector<std::string> CheckoutOf(const std::string& dir) {
  std::vector<std::string> out = git::SplitLines(git::GitOutput(
      dir, {"rev-parse", "--path-format=absolute", "--git-common-dir", "--show-toplevel"}));
  if (out.size() != 2) out.clear();
  return out;
}

// The git context of the folder a session worked in, when that is another
// worktree of the pushing checkout's repository: its own branch and folder.
// None otherwise (the pushing checkout's context stands).
class WorktreeContexts {
 public:
  WorktreeContexts(git::Client& client, const std::string& root) : client_(client), root_(root) {}

  const std::optional<session::GitContext>& Of(const std::string& cwd) {
    auto [it, fresh] = known_.try_emplace(cwd);
    if (!fresh || cwd.empty() || cwd == root_) return it->second;
    if (!ours_) ours_ = CheckoutOf(root_);
    std::vector<std::string> theirs = CheckoutOf(cwd);
    if (theirs.empty() || ours_->empty() || theirs[0] != (*ours_)[0] || theirs[1] == (*ours_)[1])
      return it->second;
    session::GitContext c = client_.Context(theirs[1]);
    if (!c.repository.empty() || !c.branch.empty() || !c.work_dir.empty()) it->second = c;
    return it->second;
  }

 private:
  git::Client& client_;
  std::string root_;
  std::optional<std::vector<std::string>> ours_;
  std::map<std::string, std::optional<session::GitContext>> known_;
};

// The numbers of the session's own commits: a merge's are those of the
// lines it adds beyond its parents (a file it leaves as a parent had it is
// none of its own), the others' their change against their parent.
session::CodeChanges OwnCodeChanges(const std::vector<std::string>& own, LineCache& cache) {
  std::vector<std::string> plain, merges;
  for (const auto& sha : own) (cache.IsMerge(sha) ? merges : plain).push_back(sha);
  session::CodeChanges changes = cache.Git().CodeChangesForCommits(cache.Root(), plain);
  if (merges.empty()) return changes;
  session::CodeChanges total;
  std::map<std::string, git::FileAgg> agg;
  git::AddCommitStats(total, agg, changes);
  for (const auto& sha : merges) {
    const auto* files = cache.Commit(sha);
    if (!files) continue;
    session::CodeChanges merge;
    for (const git::FileLines& f : *files) {
      session::FileChange fc{.path = f.path,
                             .lines_added = static_cast<int64_t>(f.added.size()),
                             .lines_removed = static_cast<int64_t>(f.removed.size())};
      merge.lines_added += fc.lines_added;
      merge.lines_removed += fc.lines_removed;
      merge.files.push_back(std::move(fc));
    }
    git::AddCommitStats(total, agg, merge);
  }
  // A file only a merge touched has no status from git: it was there.
  for (auto& [_, a] : agg)
    if (a.status.empty()) a.status = "modified";
  git::FinalizeAggregatedFiles(total, agg);
  return total;
}

}  // namespace

trace::agent::Provider* ProviderForSession(const SessionRecords& sessions,
                                           const std::string& session_id) {
  std::string name = "claude-code";
  if (auto it = sessions.find(session_id); it != sessions.end() && !it->second.provider.empty())
    name = it->second.provider;
  return trace::adapters::ProviderByName(name);
}

std::vector<std::string> CommitDescriptions(const std::vector<CommitRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string_view msg = r.message;
    std::string first = TrimSpace(msg.substr(0, msg.find('\n')));
    out.push_back(first.empty() ? r.sha : r.sha + " " + first);
  }
  return out;
}

SessionLines SessionCommitLines(const std::string& sid, const std::vector<CommitRecord>& records,
                                LineCache& cache) {
  SessionLines out;
  std::vector<std::string> own_list = OwnSHAs(sid, records);
  std::set<std::string> own(own_list.begin(), own_list.end());
  std::map<std::string, int> touched;
  for (const auto& sha : own_list) {
    const auto* files = cache.Commit(sha);
    if (!files) {
      out.complete = false;
      continue;
    }
    std::set<std::string> paths;
    for (const auto& f : *files) {
      paths.insert(cache.PathAtHead(sha, f.path));
      if (!f.old_path.empty()) paths.insert(f.old_path);
    }
    for (const auto& p : paths) touched[p]++;
  }
  for (const auto& r : records) {
    const auto* files = cache.Commit(r.sha);
    if (!files) continue;
    trace::attribution::CommitLines cl{.sha = r.sha, .session_ids = r.session_ids};
    if (own.count(r.sha)) {
      cl.files = cache.WithoutOwnRemovals(r.sha, *files, own, touched);
    } else {
      cl.files = *files;
      auto it = r.joined.find(sid);
      cl.joined =
          it == r.joined.end() ? std::map<std::string, std::vector<std::string>>{} : it->second;
    }
    out.commits.push_back(std::move(cl));
  }
  return out;
}

std::optional<session::CodeChanges> SessionCodeChanges(const std::string& sid,
                                                       const std::vector<CommitRecord>& records,
                                                       const Ledgers& ledgers, LineCache& cache,
                                                       const git::PathTest& generated,
                                                       const base::Logger&) {
  std::vector<std::string> own = OwnSHAs(sid, records);
  std::vector<std::string> shas;
  for (const auto& r : records) shas.push_back(r.sha);
  // Every commit's lines and every own commit's renames are read below:
  // a few git processes for all of them instead of some for each.
  cache.Prefetch(shas, own);
  session::CodeChanges changes = OwnCodeChanges(own, cache);
  const trace::state::AILineAttribution* ledger = nullptr;
  if (auto it = ledgers.find(sid); it != ledgers.end()) ledger = &it->second;
  std::vector<std::string> paths;
  for (const auto& f : changes.files) paths.push_back(f.path);
  if (ledger)
    for (const auto& [path, _] : ledger->generated) paths.push_back(path);
  cache.PrefetchGenerated(paths);
  trace::attribution::FilterGenerated(changes, generated);
  std::vector<std::pair<std::string, std::string>> blamed;  // path, its path at HEAD
  for (const auto& f : changes.files) {
    if (ledger) {
      auto legacy = ledger->legacy.find(f.path);
      if (legacy != ledger->legacy.end() && legacy->second) continue;
    }
    blamed.emplace_back(f.path, cache.HeadPath(own, f.path));
  }
  std::vector<std::string> head_paths;
  for (const auto& [_, at_head] : blamed) head_paths.push_back(at_head);
  cache.PrefetchBlames(cache.Tip(), head_paths);
  std::map<std::string, std::vector<git::BlameLine>> blames;
  for (const auto& [path, at_head] : blamed)
    if (const auto* b = cache.Blame(cache.Tip(), at_head)) blames[path] = *b;

  SessionLines lines = SessionCommitLines(sid, records, cache);
  const int64_t total_added = changes.lines_added, total_removed = changes.lines_removed;
  std::map<std::string, std::pair<int64_t, int64_t>> git_counts;
  if (!lines.complete)
    for (const auto& f : changes.files) git_counts[f.path] = {f.lines_added, f.lines_removed};

  trace::attribution::Enrich(sid, ledgers, lines.commits, blames, changes);

  changes.ai_generated_lines_added = 0;
  changes.ai_generated_lines_removed = 0;
  if (ledger) {
    trace::state::LineTotals t = ledger->GeneratedLines(generated);
    changes.ai_generated_lines_added = t.added;
    changes.ai_generated_lines_removed = t.removed;
  }
  // Without every own commit's lines the attribution still comes from the
  // ledger, but the numbers stay git's.
  if (!lines.complete) {
    for (auto& f : changes.files) {
      if (auto it = git_counts.find(f.path); it != git_counts.end()) {
        f.lines_added = it->second.first;
        f.lines_removed = it->second.second;
      }
    }
    changes.lines_added = total_added;
    changes.lines_removed = total_removed;
  }
  ListAtPushedPaths(changes, blamed);
  return changes;
}

std::vector<SessionEvidence> BuildSessionEvidence(const trace::state::Store& store,
                                                  LineCache& cache, const CommitGroups& groups,
                                                  const SessionRecords& sessions,
                                                  const Ledgers& ledgers, const std::string& mode,
                                                  const base::Logger& log,
                                                  const std::map<std::string, std::string>& tips) {
  std::vector<SessionEvidence> out;
  git::Client& client = cache.Git();
  const std::string& root = cache.Root();
  const std::string raw_dir = store.RawSessionDir().string();
  std::optional<session::GitContext> context = client.Context(root);
  if (context->repository.empty() && context->branch.empty() && context->work_dir.empty()) {
    log.Debug("could not collect git context");
    context.reset();
  }
  WorktreeContexts worktrees(client, root);
  git::PathTest generated = [&cache](const std::string& path) { return cache.Generated(path); };
  // The adapters' copy step wants a store it may write to; the store itself
  // is only a path.
  trace::state::Store writable = store;

  UnreadableSessions unreadable(store);
  // Whatever way the loop is left, what was learnt is kept.
  struct SaveOnExit {
    const UnreadableSessions& u;
    const base::Logger& log;
    ~SaveOnExit() { u.Save(log); }
  } save_on_exit{unreadable, log};

  // std::map walks the sessions in ascending ID order.
  for (const auto& [sid, records] : groups) {
    log.Debug("processing session", {{"session", sid}, {"commits", records.size()}});
    trace::agent::Provider* provider = ProviderForSession(sessions, sid);
    if (!provider) {
      log.Debug("no provider registered for session, skipping", {{"session", sid}});
      continue;
    }
    const trace::state::SessionRecord* rec = nullptr;
    if (auto it = sessions.find(sid); it != sessions.end()) rec = &it->second;
    trace::agent::ParseOpts opts{.session_dir = raw_dir, .session_id = sid};
    trace::agent::SessionLocation loc{.session_id = sid, .cwd = root};
    if (rec) {
      opts.agent_version = rec->agent_version;
      opts.model = rec->model;
      opts.started_at = rec->started_at;
      if (!rec->cwd.empty()) loc.cwd = rec->cwd;
      loc.transcript_path = rec->transcript_path;
    }
    base::Status copied = provider->CopySessionData(writable, loc);
    if (!copied)
      log.Debug("could not refresh session data", {{"session", sid}, {"error", copied.error()}});
    base::Result<session::Evidence> parsed = base::Fail("");
    // The skills are read first: an adapter may read the whole transcript
    // for them, which would otherwise lie beside the session's records.
    auto* tracker = dynamic_cast<trace::agent::SkillTracker*>(provider);
    base::Result<trace::agent::SkillTracker::SessionSkillsResult> skill_uses =
        base::Fail("not read");
    try {
      if (tracker) skill_uses = tracker->SessionSkills(opts);
      parsed = provider->ParseSession(opts);
    } catch (const std::bad_alloc&) {
      // A session too big for this machine's memory is left out; the push
      // goes on with the others.
      parsed = base::Failf("reading {}: out of memory",
                           trace::state::RawSessionPath(raw_dir, sid).string());
    }
    if (!parsed) {
      std::string key = UnreadableSessions::KeyOf(raw_dir, sid, parsed.error().Message());
      if (unreadable.Seen(sid, key)) {
        log.Debug("the transcript of this AI session failed to read before and has not changed",
                  {{"session", sid}, {"error", parsed.error()}});
        continue;
      }
      log.Warn(
          "could not read the transcript of an AI session named in the pushed commits; no "
          "evidence is sent for it",
          {{"session", sid},
           {"error", parsed.error()},
           {"file", trace::state::RawSessionPath(raw_dir, sid).string()},
           {"copy_error", copied ? std::string() : copied.error().Message()}});
      continue;
    }
    unreadable.Readable(sid);
    SessionEvidence ev{.session_id = sid, .provider = provider, .evidence = std::move(*parsed)};
    session::Data& data = ev.evidence.data;
    for (const auto& w : data.warnings)
      if (trace::adapters::IsPassedOverWarning(w))
        log.Warn(
            "a transcript line of an AI session was too long to read; the session is sent "
            "without it",
            {{"session", sid}, {"left_out", w}});
    data.session.mode = mode;

    specs::SessionSpecs read = specs::ReadSessionSpecs(store, root, sid, log);
    ev.specs = std::move(read.captures);
    data.warnings.insert(data.warnings.end(), read.notes.begin(), read.notes.end());
    specs::SessionSkills skills;
    if (tracker)
      skills = specs::ReadSessionSkills(*provider, store, opts, root, log, std::move(skill_uses));
    ev.skills = std::move(skills.skills);
    data.warnings.insert(data.warnings.end(), skills.notes.begin(), skills.notes.end());

    const std::optional<session::GitContext>& own = worktrees.Of(rec ? rec->cwd : "");
    if (const auto& chosen = own ? own : context) {
      session::GitContext g = *chosen;
      g.commits = CommitDescriptions(records);
      g.commit_count = static_cast<int64_t>(records.size());
      if (!records.empty()) {
        g.commit_start = records.front().sha;
        g.commit_end = records.back().sha;
      }
      data.git_context = std::move(g);
    }
    if (!records.empty()) {
      auto tip = tips.find(sid);
      cache.SetTip(tip == tips.end() ? "HEAD" : tip->second);
      if (auto changes = SessionCodeChanges(sid, records, ledgers, cache, generated, log))
        data.code_changes = std::move(*changes);
    }
    log.Debug("generated evidence", {{"session", sid}});
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace qb::tracecmd::push
