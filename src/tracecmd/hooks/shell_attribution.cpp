#include "tracecmd/hooks/shell_attribution.h"

#include "tracecmd/hooks/store_notice.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/hash.h"
#include "base/json.h"
#include "base/placement.h"
#include "base/scope.h"
#include "base/small_sha256.h"
#include "base/tasks.h"
#include "trace/attribution/commit.h"
#include "trace/attribution/edit.h"
#include "trace/git/blob_reader.h"
#include "trace/git/client.h"
#include "trace/git/index_names.h"
#include "trace/git/lfs.h"
#include "trace/git/reflog.h"
#include "trace/git/run.h"
#include "trace/git/worktree.h"
#include "trace/state/fsio.h"
#include "tracecmd/hooks/process_tree.h"
#include "tracecmd/hooks/session.h"
#include "tracecmd/hooks/worktree_file.h"

namespace qb::tracecmd::hooks {

namespace fs = std::filesystem;
using trace::state::ShellCallKey;
using trace::state::Store;
namespace attribution = trace::attribution;
namespace git = trace::git;

namespace {

std::string ShellCallEnv() {
  const char* v = std::getenv(kShellCallEnv);
  return v ? v : "";
}

const trace::state::OpenLines* OpenOf(const trace::state::AILineAttribution& a,
                                      const std::string& path) {
  auto it = a.open.find(path);
  return it == a.open.end() ? nullptr : &it->second;
}

// Reads files at revisions through one batch reader, falling back to single
// reads; whatever cannot be read is empty. The reader's git starts at the
// first read: most commands change nothing, and then none is needed.
class RevisionReader {
 public:
  RevisionReader(const std::string& root, git::Client& client, const base::Logger& log)
      : root_(root), client_(client), log_(log) {}
  ~RevisionReader() {
    if (reader_) (void)reader_->Close();
  }
  RevisionReader(const RevisionReader&) = delete;
  RevisionReader& operator=(const RevisionReader&) = delete;

  std::string At(const std::string& rev, const std::string& path) {
    if (git::IsZeroOID(rev)) return "";
    if (!opened_) Open();
    if (reader_) {
      if (auto r = reader_->FileAt(rev, path)) return r->value_or("");
    }
    if (auto r = client_.FileAt(root_, rev, path)) return r->value_or("");
    return "";
  }

 private:
  void Open() {
    opened_ = true;
    auto r = git::BlobReader::New(root_);
    if (r)
      reader_.emplace(std::move(*r));
    else
      log_.Debug("post-command: no batch reader; reading files one by one", {{"root", root_}});
  }

  std::string root_;
  git::Client& client_;
  const base::Logger& log_;
  bool opened_ = false;
  std::optional<git::BlobReader> reader_;
};

struct OwnCommit {
  git::ReflogEntry entry;
  std::optional<std::set<std::string>> paths;  // none: every path counts as touched
};

std::vector<git::ReflogEntry> CommandCommits(const std::string& root, const std::string& pre_head,
                                             const git::ReflogPos* pos, const std::string& current,
                                             const base::Logger& log) {
  if (!pos) return {};
  auto entries = git::HeadReflogSince(root, *pos);
  if (!entries) {
    log.Debug("post-command: cannot read the HEAD reflog; no commit of the command counts",
              {{"error", entries.error()}, {"root", root}});
    return {};
  }
  return attribution::OwnCommits(pre_head, current, *entries);
}

bool Listed(const trace::state::SignatureList& list, std::string_view path) {
  auto it = std::lower_bound(list.begin(), list.end(), path,
                             [](const auto& entry, std::string_view p) { return entry.first < p; });
  return it != list.end() && it->first == path;
}

// The lines of an edit that put back lines the session took out and that
// are still open (a stash the command pops after its own stash): the
// session wrote none of them. They leave the edit and go to `restored`, to
// be settled.
attribution::Edit DropRestored(const trace::state::OpenLines* open, std::string_view after,
                               attribution::Edit e, trace::state::LineSet& restored) {
  if (!open || open->removed.Empty() || e.added.empty()) return e;
  trace::state::LineCounts pool = open->removed.Clone();
  for (const std::string& fp : e.added)
    if (pool.Take(fp)) restored.removed.push_back(fp);
  if (restored.removed.empty()) return e;
  trace::state::LineSet taken;
  taken.added = restored.removed;
  return attribution::DropOthers(taken, after, std::move(e));
}

// What each file held before the command where the index did not hold it
// (the pre-command blobs), else what the index held; none for a file whose
// content was not kept (or a call snapshotted without blobs).
class PreCommandContent {
 public:
  PreCommandContent(const Store& store, const ShellCallKey& key, const std::string& root,
                    git::Client& client)
      : store_(store), key_(key), root_(root), client_(client) {
    if (auto blobs = store.LoadShellPreBlobs(key)) {
      for (auto& [r, table] : *blobs) {
        if (!SameDir(r, root)) continue;
        blobs_ = std::move(table);
        break;
      }
    }
  }

  // Reads what `paths` held in one batch, for Of to give.
  void Prefetch(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> ids;
    for (const std::string& p : paths)
      if (auto id = IdOf(p)) ids[p] = std::move(*id);
    if (ids.empty()) return;
    if (auto read = client_.IndexBlobs(root_, ids))
      for (auto& [p, content] : *read) read_[p] = std::move(content);
  }

  std::optional<std::string> Of(const std::string& path) {
    if (auto it = read_.find(path); it != read_.end()) return it->second;
    auto id = IdOf(path);
    if (!id) return std::nullopt;
    auto read = client_.IndexBlobs(root_, {{path, *id}});
    if (!read || !read->contains(path)) return std::nullopt;
    return std::move((*read)[path]);
  }

 private:
  std::optional<std::string> IdOf(const std::string& path) {
    if (!blobs_) return std::nullopt;
    if (auto it = blobs_->find(path); it != blobs_->end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
    if (!index_) LoadIndex();
    auto it = index_->find(path);
    if (it == index_->end()) return std::nullopt;
    return it->second;
  }

  void LoadIndex() {
    index_.emplace();
    auto index = store_.LoadShellPreIndexSignature(key_);
    if (!index) return;
    for (auto& [r, table] : *index) {
      if (!SameDir(r, root_)) continue;
      *index_ = std::move(table);
      break;
    }
  }

  const Store& store_;
  const ShellCallKey& key_;
  std::string root_;
  git::Client& client_;
  std::optional<std::map<std::string, std::string>> blobs_;
  std::optional<std::map<std::string, std::string>> index_;
  std::map<std::string, std::string> read_;
};

void RecordRootChanges(trace::agent::Provider& provider, const Store& store,
                       const std::string& root, const trace::state::SignatureList& pre,
                       const ShellCallKey& key, const std::string& pre_head, bool head_present,
                       const git::ReflogPos* pos, const base::Result<CheckoutListing>& current,
                       const base::Logger& log) {
  const std::string& session_id = key.session_id;
  if (!current) {
    log.Debug("post-command: worktree snapshot failed",
              {{"error", current.error()}, {"root", root}});
    return;
  }
  auto client = git::NewGitClient();
  std::vector<OwnCommit> own;
  bool moved = false;
  std::string base_rev = "HEAD";
  if (!pre_head.empty() || (head_present && pos)) {
    base_rev = pre_head.empty() ? "HEAD" : pre_head;
    auto head = git::HeadCommitSHA(*client, root);
    if (head && *head != pre_head) {
      for (auto& e : CommandCommits(root, pre_head, pos, *head, log)) own.push_back({e, {}});
      moved = true;
      base_rev = *head;
    }
  }
  RevisionReader read(root, *client, log);
  PreCommandContent pre_content(store, key, root, *client);
  for (OwnCommit& c : own) {
    auto paths = git::CommitPaths(root, c.entry.old_sha, c.entry.new_sha);
    if (paths) c.paths = std::move(*paths);
  }
  // Replayed when a path is first recorded: a long session's ledger takes
  // milliseconds to replay, and most commands change nothing.
  std::optional<trace::state::AILineAttribution> ledger;
  git::LfsFiles lfs(root);

  auto record_path = [&](const std::string& path, const std::string& content) -> base::Status {
    if (SkipNameNotUtf8(session_id, path, log)) return base::Ok();
    bool recorded = false;
    auto record = [&](const attribution::Edit& e, std::string_view after) -> base::Status {
      if (recorded || !ledger) ledger = store.LoadAILineAttribution(session_id);
      const trace::state::OpenLines* open = OpenOf(*ledger, path);
      trace::state::LineSet restored;
      attribution::Edit kept = DropRestored(open, after, attribution::DropOpen(open, e), restored);
      TRY(store.RecordEdit(session_id, path, attribution::ToEditRecord(kept)));
      recorded = true;
      TRY(store.SettleLines(session_id, path, restored));
      if (kept.added.empty() && kept.removed.empty() &&
          (kept.added_count > 0 || kept.removed_count > 0))
        TRY(store.RecordLineRanges(session_id, path, {}));
      return base::Ok();
    };
    for (const OwnCommit& c : own) {
      if (c.paths && !c.paths->contains(path)) continue;
      std::string before = read.At(c.entry.old_sha, path);
      std::string after = read.At(c.entry.new_sha, path);
      attribution::Edit e =
          attribution::WithRenewedLastLine(before, after, attribution::ComputeEdit(before, after));
      if (e.changed) TRY(record(e, after));
    }
    // A file the command found is compared with what it held before the
    // command: lines a person had not committed yet are theirs. Where that
    // is not known, or HEAD moved, with the base revision.
    std::string before;
    if (Listed(pre, path) || moved) {
      std::optional<std::string> held;
      if (!moved) held = pre_content.Of(path);
      // The revision holds a git-lfs file's pointer; the work tree its content.
      before = held ? lfs.AsCommitted(path, std::move(*held)) : read.At(base_rev, path);
    }
    std::string after = lfs.AsCommitted(path, content);
    attribution::Edit e =
        attribution::WithRenewedLastLine(before, after, attribution::ComputeEdit(before, after));
    if (!e.changed && (recorded || moved)) return base::Ok();
    return record(e, after);
  };

  auto [changed, deleted] = attribution::ChangedListedPaths(pre, current->files.files);
  if (!moved) {
    std::vector<std::string> found;
    for (const std::string& path : changed)
      if (Listed(pre, path)) found.push_back(path);
    found.insert(found.end(), deleted.begin(), deleted.end());
    pre_content.Prefetch(found);
  }
  for (const std::string& path : changed) {
    auto content = ReadWorktreeEntry(fs::path(root) / path);
    if (!content || !*content) continue;
    auto s = record_path(path, **content);
    ReportStoreWrite(&provider, store, session_id, path, s, log);
    if (!s)
      log.Debug("post-command: record line ranges failed", {{"error", s.error()}, {"file", path}});
  }
  for (const std::string& path : deleted) {
    auto s = record_path(path, "");
    ReportStoreWrite(&provider, store, session_id, path, s, log);
    if (!s)
      log.Debug("post-command: record deletion failed", {{"error", s.error()}, {"file", path}});
  }
  log.Debug("command line ranges recorded", {{"changed", changed.size()},
                                             {"deleted", deleted.size()},
                                             {"own_commits", own.size()},
                                             {"head_moved", moved},
                                             {"session_id", session_id},
                                             {"root", root}});
}

}  // namespace

std::vector<std::string> ShellSnapshotRoots(const Store& store, const fs::path& root,
                                            const std::string& session_id) {
  std::vector<std::string> roots = {root.string()};
  auto record = store.LoadSessionRecord(session_id);
  if (!record || !*record) return roots;
  for (const std::string& c : (*record)->checkouts) {
    std::error_code ec;
    if (SameDir(c, root) || !fs::exists(c, ec)) continue;
    roots.push_back(c);
  }
  return roots;
}

namespace {

// Whether the listing's cached entries are the old cache's, as comparing
// the two maps would tell.
bool SameCache(const std::vector<git::CachedHashView>& old,
               const std::vector<git::CachedHashView>& files) {
  size_t n = 0;
  for (const git::CachedHashView& f : files) {
    if (!f.cached) continue;
    if (n == old.size() || !old[n].SameEntry(f)) return false;
    ++n;
  }
  return n == old.size();
}

}  // namespace

base::Result<CheckoutListing> ListCheckout(const Store& store, const fs::path& root,
                                           const base::Logger& log,
                                           const std::function<void()>& beside) {
  CheckoutListing out;
  out.cache_text = store.MapWorktreeHashCacheText();
  // A big tree's cache is a big file: the caller's work starts before the
  // cache is read, and the walk takes several threads.
  std::thread side;
  base::ScopeExit join([&] {
    if (side.joinable()) side.join();
  });
  if (beside && out.cache_text &&
      out.cache_text->bytes().size() >= git::kParallelWalkFrom * git::kCachedHashBytes) {
    try {
      // On the processor furthest from the walk's first threads.
      side = std::thread([&beside, place = base::Placement::Here()] {
        place.Enter(static_cast<size_t>(base::UsableProcessors() - 1));
        beside();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the same work, in turn.
    }
  }
  if (beside && !side.joinable()) beside();
  // Read in place when the cache is in the form it is written in: a map of
  // every file of the work tree cost a hook more than its walk. Read while
  // the walk's threads list the tree.
  std::vector<git::CachedHashView> old;
  bool have_old = false;
  auto read_cache = [&]() -> const std::vector<git::CachedHashView>& {
    if (!out.cache_text) return old;
    if (auto views = git::ReadCompactHashCache(out.cache_text->bytes())) {
      old = std::move(*views);
      have_old = true;
    } else if (auto tree = git::ParseHashCache(out.cache_text->bytes())) {
      out.cache_tree = std::make_unique<const git::HashCache>(std::move(*tree));
      old = git::ViewHashCache(*out.cache_tree);
      have_old = true;
    }
    return old;
  };
  size_t expected = out.cache_text ? out.cache_text->bytes().size() / git::kCachedHashBytes : 0;
  out.files = TRY(git::ListWorktreeCached(root.string(), expected, read_cache));
  if (side.joinable()) side.join();
  if (!have_old || !SameCache(old, out.files.files)) {
    if (auto s = store.SaveWorktreeHashCache(out.files.files); !s)
      log.Debug("save worktree hash cache failed", {{"error", s.error()}, {"root", root.string()}});
  }
  return out;
}

namespace {

// The call's note: its key, when it began and the process it belongs to
// (the assistant that started its pre-tool-use hook), so that a commit its
// command makes finds the call whether or not the adapter could tag the
// command. Only that process counts: the ones above it (the person's
// terminal) outlive the call.
std::string CallNote(const std::string& encoded) {
  base::Json processes = base::Json::array();
  if (auto owner = Starter()) processes.push_back({owner->pid, owner->start});
  auto at = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return base::Json{{"key", encoded}, {"at", at}, {"processes", processes}}.dump();
}

// Files past these limits keep no pre-command content: their lines are
// compared with the base revision, as a file's whose content is unknown.
constexpr int64_t kPreBlobMaxBytes = int64_t(8) << 20;
constexpr size_t kPreBlobMaxFiles = 4096;

// The paths `git diff-files` reports: tracked files whose work-tree content
// may differ from the index (a file whose times alone changed included).
// Asked of git only where the index's stat data were not read.
std::vector<std::string> ModifiedTracked(const std::string& root) {
  std::vector<std::string> out;
  auto raw = git::GitRawOutput(root, {"diff-files", "--name-only", "-z", "--"});
  if (!raw) return out;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view name = rest.substr(0, end);
    if (!name.empty()) out.emplace_back(name);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the work tree held before the command, where the index does not
// hold it: every file git does not track and every tracked one that
// differs, written as it is into the repository's object store. A file
// past the limits, or that could not be written, is listed with no blob.
// Blobs written for an earlier call are known by the content's hash (the
// store's table of them, `known`), and are not written again; the table
// saved, when it differs from `known`, is `kept` (what the index's
// comparison used) and what this call used or wrote.
std::map<std::string, std::string> StorePreCommandBlobs(
    const Store& store, const std::string& root, const std::vector<git::CachedHashView>& files,
    const std::vector<std::pair<std::string_view, std::string_view>>& index,
    const std::vector<std::string>& modified, const git::BlobIDList& known, git::BlobIDList kept) {
  std::map<std::string, std::string> out;
  std::vector<const git::CachedHashView*> wanted;
  size_t i = 0;
  for (const git::CachedHashView& f : files) {
    while (i < index.size() && index[i].first < f.path) ++i;
    bool tracked = i < index.size() && index[i].first == f.path;
    if (tracked && !std::binary_search(modified.begin(), modified.end(), f.path)) continue;
    std::string& id = out[std::string(f.path)];
    if (auto it = git::FindBlobID(known, f.hash)) {
      id = it->second;
      kept.push_back(*it);
      continue;
    }
    // hash-object would read what a link points to: a link's text is known
    // by its hash alone.
    if (f.link) continue;
    if (f.size > kPreBlobMaxBytes || f.path.find('\n') != std::string_view::npos ||
        wanted.size() >= kPreBlobMaxFiles)
      continue;
    wanted.push_back(&f);
  }
  if (!wanted.empty()) {
    std::string paths;
    for (const git::CachedHashView* f : wanted) paths += std::string(f->path) + "\n";
    auto ids = git::GitRawOutput(root, {"hash-object", "-w", "--no-filters", "--stdin-paths"},
                                 {.stdin_text = std::move(paths)});
    std::vector<std::string> lines = ids ? git::SplitLines(*ids) : std::vector<std::string>{};
    if (lines.size() >= wanted.size()) {
      for (size_t n = 0; n < wanted.size(); ++n) {
        std::string& id = out[std::string(wanted[n]->path)];
        id = git::TrimSpace(lines[n]);
        // A file that changed while it was written is not known by its hash.
        if (wanted[n]->cached) kept.emplace_back(wanted[n]->hash, id);
      }
    }
  }
  // Content that several files hold came once for each; the same content
  // is the same blob.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             kept.end());
  if (kept != known) (void)store.SaveShellBlobIDs(kept);
  return out;
}

}  // namespace

void CaptureWorktreeSnapshot(const Store& store, const fs::path& root,
                             const std::string& session_id, const std::string& agent_id,
                             const std::string& tool_use_id, const base::Logger& log) {
  ShellCallKey key{session_id, agent_id, tool_use_id};
  std::vector<std::string> roots = ShellSnapshotRoots(store, root, session_id);
  auto client = git::NewGitClient();
  std::string note;
  if (auto encoded = trace::state::EncodeShellCallKey(session_id, agent_id, tool_use_id))
    note = CallNote(*encoded);
  else
    log.Debug("pre-command: encode shell call key failed", {{"error", encoded.error()}});
  for (size_t i = 0; i < roots.size(); ++i) {
    std::optional<trace::state::Located> other;
    if (i > 0) {
      auto located = trace::state::LocateFrom(roots[i]);
      if (!located) {
        log.Debug("pre-command: no trace state for checkout",
                  {{"error", located.error()}, {"root", roots[i]}});
        continue;
      }
      other.emplace(std::move(*located));
      if (auto s = CopySessionRecord(store, other->store, session_id); !s)
        log.Debug("pre-command: copy session record failed",
                  {{"error", s.error()}, {"session_id", session_id}});
    }
    const Store& s = other ? other->store : store;
    std::string r = other ? other->root.string() : root.string();
    // The index, HEAD and its reflog are read and the index's table saved
    // while the work tree is walked; what they report is logged after.
    std::optional<base::Result<git::StagedListing>> index;
    std::optional<base::Result<std::string>> head;
    std::optional<base::Result<git::ReflogPos>> pos;
    std::vector<std::string> modified;
    base::Status index_saved = base::Ok();
    auto index_side = [&] {
      index = client->SnapshotIndexListing(r, git::StagedKinds::kFilesAndLinks);
      if (!*index || (*index)->stats.size() != (*index)->files.size())
        modified = ModifiedTracked(r);
      head = git::HeadCommitSHA(*client, r);
      pos = git::HeadReflogPos(r);
      if (*index) index_saved = s.SaveShellPreIndexSignature(key, r, (*index)->files);
    };
    auto listing = ListCheckout(s, r, log, index_side);
    if (index && !*index)
      log.Debug("pre-command: index snapshot failed", {{"error", index->error()}, {"root", r}});
    if (!listing) {
      log.Debug("pre-command: worktree snapshot failed", {{"error", listing.error()}, {"root", r}});
      // Nothing of a snapshot that failed stays, the index's table included.
      s.DeleteShellPreSignature(key);
      continue;
    }
    // The tables go to their files as sorted lists of views: the work
    // tree's listing and the index's, without a map of either.
    trace::state::SignatureList signature;
    signature.reserve(listing->files.files.size());
    for (const git::CachedHashView& f : listing->files.files)
      signature.emplace_back(f.path, f.hash);
    std::map<std::string, std::string> heads = {{r, head && *head ? **head : ""}};
    std::map<std::string, git::ReflogPos> positions;
    if (pos && *pos)
      positions[r] = **pos;
    else if (pos)
      log.Debug("pre-command: HEAD reflog position failed", {{"error", pos->error()}, {"root", r}});
    if (auto st = s.SaveShellPreSignature(key, r, signature); !st)
      log.Debug("pre-command: save worktree signature failed", {{"error", st.error()}});
    if (index && *index) {
      // Content known to be a blob (written for an earlier call, or a
      // racily clean file found to be its staged blob) is not read again.
      const Store::ShellBlobIDs known = s.LoadShellBlobIDs();
      git::BlobIDList kept;
      if ((*index)->stats.size() == (*index)->files.size())
        modified = git::ChangedSinceStaged(r, **index, listing->files.files, known.ids, &kept);
      trace::state::WorktreeSignatures blobs;
      blobs[r] = StorePreCommandBlobs(s, r, listing->files.files, (*index)->files, modified,
                                      known.ids, std::move(kept));
      if (auto st = s.SaveShellPreBlobs(key, blobs); !st)
        log.Debug("pre-command: save pre-command blobs failed", {{"error", st.error()}});
    }
    if (!index_saved)
      log.Debug("pre-command: save index signature failed", {{"error", index_saved.error()}});
    if (auto st = s.SaveShellPreHeads(key, heads); !st)
      log.Debug("pre-command: save HEAD commits failed", {{"error", st.error()}});
    if (auto st = s.SaveShellPreReflog(key, positions); !st)
      log.Debug("pre-command: save HEAD reflog positions failed", {{"error", st.error()}});
    if (!note.empty()) {
      if (auto st = s.SaveShellPreCall(key, note); !st)
        log.Debug("pre-command: save shell call note failed", {{"error", st.error()}});
    }
  }
}

void TagShellCommand(trace::agent::Provider& provider, const trace::agent::HookInput& in,
                     const base::Logger& log) {
  auto* tagger = dynamic_cast<trace::agent::ShellCommandTagger*>(&provider);
  if (!tagger) return;
  auto key = trace::state::EncodeShellCallKey(in.session_id, in.agent_id, in.tool_use_id);
  if (!key) {
    log.Debug("pre-command: encode shell call key failed", {{"error", key.error()}});
    return;
  }
  if (auto s = tagger->TagShellCommand(in, *key); !s)
    log.Debug("pre-command: tag shell command failed", {{"error", s.error()}});
}

void RecordCommandLineRanges(trace::agent::Provider& provider, const trace::agent::HookInput& in,
                             const Store& store, const fs::path& root, const base::Logger& log) {
  ShellCallKey key{in.session_id, in.agent_id, in.tool_use_id};
  std::vector<std::string> roots = ShellSnapshotRoots(store, root, in.session_id);
  for (size_t i = 0; i < roots.size(); ++i) {
    std::optional<trace::state::Located> other;
    if (i > 0) {
      auto located = trace::state::LocateFrom(roots[i]);
      if (!located) {
        log.Debug("post-command: no trace state for checkout",
                  {{"error", located.error()}, {"root", roots[i]}});
        continue;
      }
      other.emplace(std::move(*located));
      EnsureSessionTracked(provider, other->store, other->root, in, log);
    }
    const Store& s = other ? other->store : store;
    std::string r = other ? other->root.string() : root.string();
    base::ScopeExit drop([&] { s.DeleteShellPreSignature(key); });
    // The pre-command tables are read while the work tree is walked; what
    // the reads report is logged after.
    std::optional<base::Result<trace::state::SignatureLists>> signature;
    std::optional<base::Result<std::map<std::string, std::string>>> heads_read;
    std::optional<base::Result<std::map<std::string, git::ReflogPos>>> positions_read;
    auto read_pre = [&] {
      signature = s.LoadShellPreSignatureLists(key);
      if (!*signature) return;
      heads_read = s.LoadShellPreHeads(key);
      positions_read = s.LoadShellPreReflog(key);
    };
    auto current = ListCheckout(s, r, log, read_pre);
    if (!signature || !*signature) {
      if (signature)
        log.Debug("post-command: no pre-command worktree signature",
                  {{"error", signature->error()}, {"root", r}});
      drop.Release();
      continue;
    }
    std::map<std::string, std::string> heads;
    if (*heads_read)
      heads = std::move(**heads_read);
    else if (!trace::state::IsNotExist(heads_read->error()))
      log.Debug("post-command: cannot read pre-command HEAD commits; using the current HEAD",
                {{"error", heads_read->error()}});
    std::map<std::string, git::ReflogPos> positions;
    if (*positions_read)
      positions = std::move(**positions_read);
    else if (!trace::state::IsNotExist(positions_read->error()))
      log.Debug("post-command: cannot read pre-command HEAD reflog positions",
                {{"error", positions_read->error()}});
    for (const auto& [entry_root, table] : (*signature)->roots) {
      if (!SameDir(entry_root, r)) continue;
      auto h = heads.find(std::string(entry_root));
      auto p = positions.find(std::string(entry_root));
      RecordRootChanges(provider, s, r, table, key, h == heads.end() ? "" : h->second,
                        h != heads.end(), p == positions.end() ? nullptr : &p->second, current,
                        log);
      break;
    }
  }
}

base::Result<std::vector<ShellCallKey>> ActiveShellCalls(const Store& store) {
  if (std::string env = ShellCallEnv(); !env.empty())
    return std::vector<ShellCallKey>{TRY(trace::state::DecodeShellCallKey(env))};
  std::vector<ShellCallKey> out;
  std::vector<std::string> notes = store.ShellPreCalls();
  if (notes.empty()) return out;
  const std::vector<Process> mine = Ancestors();
  const auto now = std::chrono::system_clock::now();
  for (const std::string& text : notes) {
    auto j = base::Json::parse(text, nullptr, false);
    if (!j.is_object() || !j["key"].is_string() || !j["processes"].is_array()) continue;
    auto key = trace::state::DecodeShellCallKey(j["key"].get<std::string>());
    if (!key) continue;
    std::vector<Process> chain;
    for (const base::Json& p : j["processes"]) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_unsigned())
        continue;
      chain.push_back({p[0].get<int64_t>(), p[1].get<uint64_t>()});
    }
    // A note that says when its call began counts for kOpenCallAge at most:
    // a call whose post-tool-use never came ends there.
    bool active = true;
    if (j["at"].is_number_integer()) {
      auto at = std::chrono::system_clock::time_point(std::chrono::seconds(j["at"].get<int64_t>()));
      active = now - at < kOpenCallAge;
    } else if (chain.empty()) {
      active = false;
    }
    // The process the call belongs to (a note of an older version lists
    // the processes above its hook, that one first) must still run and be
    // one of this process's own.
    if (!chain.empty())
      active = active && Alive(chain.front()) &&
               std::find(mine.begin(), mine.end(), chain.front()) != mine.end();
    if (active && std::find(out.begin(), out.end(), *key) == out.end())
      out.push_back(std::move(*key));
  }
  return out;
}

namespace {

base::Status CheckpointShellCall(const Store& store, const fs::path& root,
                                 const std::vector<std::string>& staged, const ShellCallKey& key,
                                 const base::Logger& log) {
  auto signature = store.LoadShellPreSignature(key);
  if (!signature)
    return base::Fail(base::Wrap("load pre-command worktree snapshot", signature.error()));
  auto index = store.LoadShellPreIndexSignature(key);
  if (!index) return base::Fail(base::Wrap("load pre-command index snapshot", index.error()));
  std::map<std::string, std::string> heads;
  if (auto h = store.LoadShellPreHeads(key))
    heads = std::move(*h);
  else if (!trace::state::IsNotExist(h.error()))
    return base::Fail(base::Wrap("load pre-command HEAD commits", h.error()));

  // What the work tree held where the index did not; a call snapshotted
  // without it compares with the index as it was.
  std::optional<trace::state::WorktreeSignatures> held;
  if (auto b = store.LoadShellPreBlobs(key)) held = std::move(*b);

  auto client = git::NewGitClient();
  auto current = client->SnapshotIndexOf(root.string(), git::StagedKinds::kFilesAndLinks);
  if (!current) return base::Fail(base::Wrap("snapshot staged index", current.error()));
  trace::state::AILineAttribution ledger = store.LoadAILineAttribution(key.session_id);
  std::set<std::string> staged_set(staged.begin(), staged.end());
  std::vector<base::Error> failures;
  const std::string r = root.string();

  for (auto& [index_root, pre_index] : *index) {
    if (!SameDir(index_root, root) || !signature->contains(index_root)) continue;
    auto& pre_worktree = (*signature)[index_root];
    auto [changed, deleted] = attribution::ChangedPaths(pre_index, *current);
    std::vector<std::string> candidates;
    for (auto* list : {&changed, &deleted})
      for (const std::string& p : *list)
        if (staged_set.contains(p)) candidates.push_back(p);
    std::map<std::string, std::string>* pre_held = nullptr;
    if (held) pre_held = &(*held)[index_root];
    // The lines a person had in the work tree before the command are theirs,
    // staged by the command or not: a file is compared with what the work
    // tree held then, and one the work tree did not hold with nothing.
    std::map<std::string, std::string> current_blobs, pre_blobs;
    std::set<std::string> absent, from_work_tree;
    std::vector<std::string> at_head;
    for (const std::string& p : candidates) {
      if (auto it = current->find(p); it != current->end()) current_blobs[p] = it->second;
      if (pre_held && !pre_worktree.contains(p)) {
        absent.insert(p);
        continue;
      }
      if (pre_held) {
        if (auto it = pre_held->find(p); it != pre_held->end() && !it->second.empty()) {
          pre_blobs[p] = it->second;
          from_work_tree.insert(p);
          continue;
        }
      }
      if (auto it = pre_index.find(p); it != pre_index.end())
        pre_blobs[p] = it->second;
      else
        at_head.push_back(p);
    }
    auto new_contents = client->IndexBlobs(r, current_blobs);
    if (!new_contents) return base::Fail(base::Wrap("read staged blobs", new_contents.error()));
    std::string head_rev = "HEAD";
    if (auto it = heads.find(index_root); it != heads.end() && !it->second.empty())
      head_rev = it->second;
    std::map<std::string, std::string> old_contents;
    auto pre_read = client->IndexBlobs(r, pre_blobs);
    auto head_read = client->FilesAt(r, head_rev, at_head);
    if (pre_read && head_read) {
      old_contents = std::move(*pre_read);
      for (auto& [p, c] : *head_read)
        if (c) old_contents[p] = std::move(*c);
    } else {
      for (const std::string& p : candidates) {
        if (absent.contains(p)) continue;
        if (auto it = pre_blobs.find(p); it != pre_blobs.end()) {
          if (auto one = client->IndexBlobs(r, {{p, it->second}}); one && one->contains(p))
            old_contents[p] = (*one)[p];
        } else if (auto f = client->FileAt(r, head_rev, p); f && *f) {
          old_contents[p] = **f;
        }
      }
    }
    bool handled = false;
    git::LfsFiles lfs(r);
    for (const std::string& p : candidates) {
      std::string old_content = old_contents.contains(p) ? old_contents[p] : "";
      // The blob holds the work tree's bytes; the index a git-lfs file's pointer.
      if (from_work_tree.contains(p)) old_content = lfs.AsCommitted(p, std::move(old_content));
      // From here on the index holds what the command staged.
      if (pre_held) pre_held->erase(p);
      std::string new_content;
      if (auto it = current->find(p); it != current->end()) {
        new_content = new_contents->contains(p) ? (*new_contents)[p] : "";
        // What the work tree held before, known by its hash where its
        // content was not kept (a link, a file past the limits): none of
        // it is the command's.
        if (auto held_hash = pre_worktree.find(p);
            held_hash != pre_worktree.end() &&
            held_hash->second == base::SmallSha256Hex(new_content))
          old_content = new_content;
        pre_index[p] = it->second;
        pre_worktree[p] = base::SmallSha256Hex(new_content);
      } else {
        pre_index.erase(p);
        pre_worktree.erase(p);
      }
      attribution::Edit e = attribution::DropOpen(
          OpenOf(ledger, p),
          attribution::WithRenewedLastLine(old_content, new_content,
                                           attribution::ComputeEdit(old_content, new_content)));
      if (e.changed && SkipNameNotUtf8(key.session_id, p, log)) {
        handled = true;
        continue;
      }
      if (e.changed) {
        if (auto s = store.RecordEdit(key.session_id, p, attribution::ToEditRecord(e)); !s) {
          failures.push_back(base::Wrap("record attribution for " + p, s.error()));
          continue;
        }
      }
      handled = true;
    }
    if (handled) {
      if (auto s = store.SaveShellPreSignature(key, *signature); !s)
        failures.push_back(base::Wrap("checkpoint worktree snapshot", s.error()));
      if (auto s = store.SaveShellPreIndexSignature(key, *index); !s)
        failures.push_back(base::Wrap("checkpoint index snapshot", s.error()));
      if (held) {
        if (auto s = store.SaveShellPreBlobs(key, *held); !s)
          failures.push_back(base::Wrap("checkpoint pre-command blobs", s.error()));
      }
    }
  }
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Error::Join(std::move(failures)));
}

base::Status AdvanceShellHead(const Store& store, const fs::path& root, const std::string& sha,
                              const ShellCallKey& key) {
  auto heads = store.LoadShellPreHeads(key);
  if (!heads) {
    if (trace::state::IsNotExist(heads.error())) return base::Ok();
    return base::Fail(heads.error());
  }
  bool matched = false;
  for (auto& [r, head] : *heads) {
    if (SameDir(r, root)) {
      head = sha;
      matched = true;
    }
  }
  if (!matched) (*heads)[root.string()] = sha;
  return store.SaveShellPreHeads(key, *heads);
}

// `step` for each active call, every call tried; the failures joined.
template <class F>
base::Status ForEachActiveCall(const Store& store, F&& step) {
  std::vector<base::Error> failures;
  for (const ShellCallKey& key : TRY(ActiveShellCalls(store)))
    if (base::Status s = step(key); !s) failures.push_back(std::move(s.error()));
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Error::Join(std::move(failures)));
}

}  // namespace

base::Status CheckpointActiveShellAttribution(const Store& store, const fs::path& root,
                                              const std::vector<std::string>& staged,
                                              const base::Logger& log) {
  if (staged.empty()) return base::Ok();
  return ForEachActiveCall(store, [&](const ShellCallKey& key) {
    return CheckpointShellCall(store, root, staged, key, log);
  });
}

base::Status AdvanceActiveShellHead(const Store& store, const fs::path& root,
                                    const std::string& sha) {
  return ForEachActiveCall(
      store, [&](const ShellCallKey& key) { return AdvanceShellHead(store, root, sha, key); });
}

void EndSessionShellCalls(const Store& store, const fs::path& root, const std::string& session_id,
                          const base::Logger& log) {
  std::vector<std::string> roots = ShellSnapshotRoots(store, root, session_id);
  store.DeleteSessionShellCalls(session_id);
  for (size_t i = 1; i < roots.size(); ++i) {
    auto located = trace::state::LocateFrom(roots[i]);
    if (!located) {
      log.Debug("session-end: no trace state for checkout",
                {{"error", located.error()}, {"root", roots[i]}});
      continue;
    }
    located->store.DeleteSessionShellCalls(session_id);
  }
}

base::Status CopySessionRecord(const Store& source, const Store& target,
                               const std::string& session_id) {
  auto record = source.LoadSessionRecord(session_id);
  if (!record) return base::Fail(base::Wrap("load session record", record.error()));
  if (!*record) return base::Ok();
  if (auto s = target.SaveSessionRecord(**record); !s)
    return base::Fail(base::Wrap("save session record", s.error()));
  return base::Ok();
}

}  // namespace qb::tracecmd::hooks
