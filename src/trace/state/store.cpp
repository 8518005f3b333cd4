#include "trace/state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/small_sha256.h"
#include "frame/repository_config.h"
#include "trace/git/json_fields.h"
#include "trace/state/fsio.h"
#include "trace/state/layout.h"

namespace qb::trace::state {

namespace fs = std::filesystem;

base::TimePoint SystemNow() {
  return std::chrono::time_point_cast<base::Nanos>(std::chrono::system_clock::now());
}

std::string SanitizeID(std::string_view id) {
  std::string replaced(id);
  for (char& c : replaced)
    if (c == '/') c = '_';
  // With every separator replaced the last element is the whole text.
  std::string element = replaced.empty() ? "." : replaced;
  if (element == "." || element == "..") element = "_";
  if (element == id) return element;
  return element + "-" + base::SmallSha256Hex(id).substr(0, 8);
}

bool IsPlainFileName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

std::string FormatTimestamp(base::TimePoint t) { return base::FormatRFC3339(t); }
std::string NowTimestamp() { return FormatTimestamp(SystemNow()); }

namespace {

fs::path ResolveDir(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return dir;
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) return abs;
  return resolved;
}

base::Result<fs::path> UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return fs::path(home) / ".cache";
}

base::Result<fs::path> NonGitBase() {
  auto cache = UserCacheDir();
  if (!cache) return base::Fail(base::Wrap("locate user cache directory", cache.error()));
  return *cache / "quillbeam" / "trace";
}

// True when `p` lies strictly below `base` (both link-resolved).
// The ignore file the store writes into a trace directory of the work tree.
constexpr std::string_view kIgnoreAll = "*\n";

bool StrictlyInside(const fs::path& p, const fs::path& base) {
  fs::path rel = p.lexically_relative(base);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

std::string HashDir(const fs::path& dir) {
  return base::SmallSha256Hex(ResolveDir(dir).string()).substr(0, 16);
}

Store::Store(fs::path dir, bool is_git, fs::path trace_dir, bool needs_gitignore)
    : dir_(std::move(dir)),
      is_git_(is_git),
      trace_dir_(std::move(trace_dir)),
      needs_gitignore_(needs_gitignore),
      clock_(SystemNow) {}

fs::path Store::TraceDir() const {
  if (!trace_dir_.empty()) return trace_dir_;
  return dir_ / "quillbeam-trace";
}

fs::path Store::CheckoutTraceDir() const {
  return checkout_dir_.empty() ? TraceDir() : checkout_dir_;
}

base::Result<fs::path> Store::EnsureCheckoutDir(const fs::path& sub, mode_t mode) const {
  if (checkout_dir_.empty()) return EnsureDir(sub, mode);
  TRY(MakeDirs(checkout_dir_, sub, mode));
  return sub.empty() ? checkout_dir_ : checkout_dir_ / sub;
}

fs::path Store::SpecRedactionDir(std::string_view session_id) const {
  return TraceDir() / "spec-redactions" / SanitizeID(session_id);
}

fs::path Store::KeptSpecDir(std::string_view session_id) const {
  return TraceDir() / "kept-specs" / SanitizeID(session_id);
}

base::Result<fs::path> Store::EnsureDir(const fs::path& sub, mode_t mode) const {
  fs::path trace = TraceDir();
  TRY(MakeDirs(trace, sub, mode));
  if (needs_gitignore_ && TypeOf(trace / ".gitignore") == EntryType::kMissing) {
    // Transcripts and ledgers hold secrets: a trace directory inside the
    // work tree keeps itself out of every commit.
    TRY(WriteAtomic(trace / ".gitignore", kIgnoreAll));
  }
  return sub.empty() ? trace : trace / sub;
}

base::Status Store::InitTraceDir() const {
  for (const char* name : {"sessions", "raw", "commits", "snapshots", "ai-lines"}) {
    auto made = std::string_view(name) == "snapshots" ? EnsureCheckoutDir(name) : EnsureDir(name);
    if (!made) return base::Fail(base::Wrapf(made.error(), "create {} directory: {}", name));
  }
  return base::Ok();
}

namespace {
bool AnyName(std::string_view n) { return !n.empty(); }
const layout::Rules kSnapshotFolders = {
    {AnyName, layout::Kind::kDir, &layout::SnapshotSessionRules()}};
}  // namespace

base::Status Store::WipeTraceDir(const std::set<std::string>& keep_sessions) const {
  fs::path trace = TraceDir();
  if (auto s = layout::RemoveMatching(trace / "raw", layout::RawRules(), true); !s)
    return base::Fail(base::Wrap("remove raw", s.error()));
  std::set<std::string> keep;
  for (const auto& id : keep_sessions) keep.insert(SanitizeID(id));
  // The snapshots of sessions still running are taken by their next
  // post-tool hook; removing them would lose that edit's before-content.
  auto snapshots =
      layout::RemoveMatching(CheckoutTraceDir() / "snapshots", kSnapshotFolders, true,
                             [&](std::string_view n) { return keep.contains(std::string(n)); });
  if (!snapshots) return base::Fail(base::Wrap("remove snapshots", snapshots.error()));
  return InitTraceDir();
}

namespace {
bool IsLocalSessions(std::string_view name) { return name == "local-sessions"; }
}  // namespace

base::Status Store::RemoveTraceDir() const {
  if (!checkout_dir_.empty() && TypeOf(checkout_dir_) != EntryType::kMissing)
    TRY(layout::RemoveMatching(checkout_dir_, layout::TraceDirRules(), true, IsLocalSessions));
  fs::path trace = TraceDir();
  if (TypeOf(trace) == EntryType::kMissing) return base::Ok();
  // Only the store's own names go; the directory itself only once empty.
  return layout::RemoveMatching(trace, layout::TraceDirRules(), true, IsLocalSessions);
}

base::Status Store::Mark(std::string_view name) const {
  fs::path trace = TRY(EnsureDir(""));
  fs::path path = trace / std::string(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(OSFailure("open", path, errno));
  ::close(fd);
  return base::Ok();
}

bool Store::Has(std::string_view name) const {
  return TypeOf(TraceDir() / std::string(name)) != EntryType::kMissing;
}

base::Status Store::RemoveTraceInitialized() const {
  return RemoveIfExists(TraceDir() / "initialized");
}

base::Status Store::ClearTraceRunActive() const {
  TRY(RemoveIfExists(TraceDir() / "run-local"));
  return RemoveIfExists(TraceDir() / "run-active");
}

base::Result<std::vector<std::string>> Store::RecordedSpecFiles(std::string_view session_id) const {
  auto text = ReadNoFollow(SpecRedactionDir(session_id) / "recorded.json");
  if (!text) {
    if (IsNotExist(text.error())) return std::vector<std::string>{};
    return base::Fail(base::Wrap("read recorded spec files", text.error()));
  }
  std::vector<std::string> names;
  auto j = git::ParseJSONValue(*text);
  base::Status s = j ? git::ReadValue(*j, names) : base::Status(base::Fail(j.error()));
  if (!s) return base::Fail(base::Wrap("parse recorded spec files", s.error()));
  return names;
}

base::Status Store::SetRecordedSpecFiles(std::string_view session_id,
                                         const std::vector<std::string>& names) const {
  fs::path dir = SpecRedactionDir(session_id);
  if (names.empty()) return RemoveIfExists(dir / "recorded.json");
  base::Json j = base::Json::array();
  for (const auto& n : names) j.push_back(n);
  auto made = EnsureDir(fs::path("spec-redactions") / SanitizeID(session_id), 0700);
  base::Status s = made ? WriteAtomic(dir / "recorded.json", git::DumpJSON(j, -1))
                        : base::Status(base::Fail(made.error()));
  if (!s) return base::Fail(base::Wrap("write recorded spec files", s.error()));
  return base::Ok();
}

base::Status Store::RemoveSpecRedactions(std::string_view session_id) const {
  if (auto s = layout::RemoveMatching(SpecRedactionDir(session_id), layout::RedactionSessionRules(),
                                      true);
      !s)
    return base::Fail(base::Wrap("remove spec redactions", s.error()));
  return base::Ok();
}

fs::path CommonGitDir(const fs::path& git_dir) {
  auto text = ReadNoFollow(git_dir / "commondir");
  if (!text) return git_dir;
  std::string rel = *text;
  while (!rel.empty() && (rel.back() == '\n' || rel.back() == '\r')) rel.pop_back();
  if (rel.empty()) return git_dir;
  fs::path common = fs::path(rel).is_absolute() ? fs::path(rel) : git_dir / rel;
  common = common.lexically_normal();
  if (!common.has_filename()) common = common.parent_path();
  if (TypeOf(common) != EntryType::kDir) return git_dir;
  return common;
}

namespace {

// The store of a repository without tracePath: a linked worktree shares the
// common git directory's.
Store DefaultRepoStore(const fs::path& git_dir, const base::Logger& log) {
  fs::path common = CommonGitDir(git_dir);
  if (common == git_dir) return Store(git_dir, true);
  Store store(git_dir, true, common / "quillbeam-trace");
  fs::path own = git_dir / "quillbeam-trace";
  store.SetCheckoutTraceDir(own);
  MoveCheckoutStore(own, store, log);
  return store;
}

}  // namespace

namespace {

// The names git gives the entries of its directory: a store among them
// would have git read its files as references, objects or hooks.
bool GitOwnName(const fs::path& first) {
  static const std::set<std::string> kNames = {"HEAD",
                                               "FETCH_HEAD",
                                               "ORIG_HEAD",
                                               "MERGE_HEAD",
                                               "CHERRY_PICK_HEAD",
                                               "REVERT_HEAD",
                                               "BISECT_LOG",
                                               "config",
                                               "config.worktree",
                                               "description",
                                               "index",
                                               "packed-refs",
                                               "shallow",
                                               "commondir",
                                               "gitdir",
                                               "COMMIT_EDITMSG",
                                               "objects",
                                               "refs",
                                               "logs",
                                               "hooks",
                                               "info",
                                               "worktrees",
                                               "modules",
                                               "branches",
                                               "remotes",
                                               "rr-cache",
                                               "lfs",
                                               "reftable",
                                               "rebase-merge",
                                               "rebase-apply",
                                               "sequencer",
                                               "svn"};
  return kNames.contains(first.string());
}

// Whether a work-tree folder may hold the store: git must find nothing of
// it to commit once the store's ignore rule is there, so the folder is new,
// empty, or holds that rule already.
bool CoveredByOwnIgnore(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) return true;
  if (st.type() != fs::file_type::directory) return false;
  if (fs::is_empty(dir, ec) && !ec) return true;
  auto ignore = ReadNoFollow(dir / ".gitignore");
  return ignore && *ignore == kIgnoreAll;
}

}  // namespace

base::Result<TracePathPlace> ResolveTracePath(const fs::path& git_dir, const fs::path& root,
                                              const std::string& value) {
  fs::path wanted = value;
  if (!wanted.is_absolute()) wanted = root / wanted;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(wanted, ec);
  fs::path real_root = fs::weakly_canonical(root, ec);
  std::error_code ec2;
  fs::path real_git = fs::weakly_canonical(git_dir, ec2);
  std::error_code ec3;
  fs::path real_common = fs::weakly_canonical(CommonGitDir(git_dir), ec3);
  bool in_git = !ec2 && StrictlyInside(resolved, real_git);
  bool in_common = !ec3 && StrictlyInside(resolved, real_common);
  bool in_tree = !ec && StrictlyInside(resolved, real_root);
  if (!in_git && !in_common && !in_tree) return base::Fail(std::string(kTracePathOutside));
  // The git directory itself lies inside the work tree, but the store's
  // entries and its ".gitignore" have no place among git's own.
  if ((!ec2 && resolved == real_git) || (!ec3 && resolved == real_common))
    return base::Fail(std::string(kTracePathOutside));
  if (in_git || in_common) {
    fs::path rel = resolved.lexically_relative(in_common ? real_common : real_git);
    if (GitOwnName(*rel.begin()))
      return base::Fail("lies among git's own files, which git would read as its own");
    return TracePathPlace{.dir = resolved, .in_work_tree = false};
  }
  if (!CoveredByOwnIgnore(resolved))
    return base::Fail(
        "is a folder with files of its own, where git would commit the transcripts: use a new "
        "folder");
  return TracePathPlace{.dir = resolved, .in_work_tree = true};
}

Store NewRepoStore(const fs::path& git_dir, const fs::path& root, const base::Logger& log) {
  auto loaded = frame::LoadQuillbeamYML(root);
  if (!loaded || loaded->config.trace_path.empty()) return DefaultRepoStore(git_dir, log);
  // The settings file comes with the clone: a tracePath leading elsewhere
  // (an absolute path, "..", a link out of the repository) would have hooks
  // write transcripts there and clean-ups delete there. Only a folder
  // strictly inside the work tree or the git directory is taken.
  auto place = ResolveTracePath(git_dir, root, loaded->config.trace_path);
  if (!place) {
    // A command opens the store more than once; the user is told once.
    static std::mutex mu;
    static std::set<std::string> warned;
    std::lock_guard lock(mu);
    if (warned.insert(root.string() + '\0' + loaded->config.trace_path).second)
      log.Warn(fmt::format("tracePath {} {}; using the default trace directory",
                           base::QuoteCut(loaded->config.trace_path), place.error().Message()));
    return DefaultRepoStore(git_dir, log);
  }
  return Store(git_dir, true, place->dir, place->in_work_tree);
}

base::Result<fs::path> NonGitDir(const fs::path& dir) {
  fs::path base_dir = TRY(NonGitBase());
  return base_dir / HashDir(dir);
}

base::Result<Located> LocateFrom(const fs::path& start, const base::Logger& log) {
  auto found = frame::FindGitDirAndRootFrom(start);
  // The repository git is told of (GIT_DIR, a bare "dotfiles" one with
  // GIT_WORK_TREE, say) holds the files of its work tree that no
  // repository inside that tree holds: git's own hooks use its store.
  if (frame::GitDirFromEnvironment()) {
    auto named = frame::FindGitDirAndRoot();
    if (named) {
      fs::path at = ResolveDir(start), tree = ResolveDir(named->root);
      bool in_tree = at == tree || StrictlyInside(at, tree);
      bool nested = found && StrictlyInside(ResolveDir(found->root), tree);
      if (in_tree && !nested)
        return Located{NewRepoStore(named->git_dir, named->root, log), named->root};
    }
  }
  if (found) return Located{NewRepoStore(found->git_dir, found->root, log), found->root};
  if (!base::Is(found.error(), frame::ErrNotAGitRepository())) return base::Fail(found.error());
  fs::path base_dir = TRY(NonGitBase());
  fs::path candidate = ResolveDir(start);
  for (;;) {
    Store store(base_dir / HashDir(candidate), false);
    if (store.IsTraceRunActive()) return Located{std::move(store), ResolveDir(candidate)};
    fs::path parent = candidate.parent_path();
    if (parent == candidate || parent.empty()) break;
    candidate = parent;
  }
  return base::Failf(
      "not a git repository and no active quillbeam trace run found from {} up to root",
      base::Quote(start.string()));
}

base::Result<Located> Locate(const base::Logger& log) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::Failf("get working directory: {}", ec.message());
  if (frame::GitDirFromEnvironment()) {
    auto found = TRY(frame::FindGitDirAndRoot());
    return Located{NewRepoStore(found.git_dir, found.root, log), found.root};
  }
  return LocateFrom(cwd, log);
}

}  // namespace qb::trace::state
