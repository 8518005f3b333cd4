// The trace store: the on-disk state that the trace hooks, the trace
// commands and the assistant adapters share, each a short-lived process, in
// the trace directory of a repository's git directory (or of a per-folder
// cache directory for a run outside git). There is no daemon and no lock:
// ledgers are appended to, records are replaced whole through a rename, and
// loaders skip what they cannot parse.
//
//   auto [store, root] = TRY(LocateFrom(cwd));
//   TRY(store.SaveSessionRecord({.session_id = id, .active = true,
//                                .started_at = store.NowTimestamp()}));
//   AILineAttribution a = store.LoadAILineAttribution(id);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/log.h"
#include "trace/git/records.h"
#include "trace/state/ledger.h"
#include "trace/state/records.h"
#include "trace/state/snapshots.h"

namespace qb::trace::state {

// The store's time source; tests set a fixed one.
using Clock = std::function<base::TimePoint()>;
base::TimePoint SystemNow();

// How long a session no unpushed commit names is kept after it started.
inline constexpr std::chrono::seconds kStaleSessionAge{2'592'000};  // 30 days

// An assistant-supplied identifier made into a safe file name: "/" becomes
// "_", the last path element is kept ("." and ".." become "_"), and a
// changed ID gets "-" and 8 hex digits of its SHA-256. Idempotent.
std::string SanitizeID(std::string_view id);

// RFC 3339 in UTC to the second ("2026-03-01T09:15:00Z").
std::string FormatTimestamp(base::TimePoint t);
std::string NowTimestamp();

// The first 16 hex digits of the SHA-256 of the link-resolved folder path.
std::string HashDir(const std::filesystem::path& dir);

class Store {
 public:
  Store(std::filesystem::path dir, bool is_git, std::filesystem::path trace_dir = {},
        bool needs_gitignore = false);

  bool IsGit() const { return is_git_; }
  std::filesystem::path GitDir() const { return is_git_ ? dir_ : std::filesystem::path(); }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path TraceDir() const;
  // What belongs to one checkout alone (its in-flight pre-edit snapshots and
  // shell-call checkpoints, its work-tree hash cache): TraceDir() unless set.
  // A linked worktree keeps these in its own git folder and everything else
  // in the trace directory of the common one, which all its worktrees share.
  std::filesystem::path CheckoutTraceDir() const;
  void SetCheckoutTraceDir(std::filesystem::path dir) { checkout_dir_ = std::move(dir); }
  std::filesystem::path LogFilePath() const { return TraceDir() / "log.txt"; }
  std::filesystem::path AttestationStatePath() const {
    return TraceDir() / "attestation-state.json";
  }
  std::filesystem::path LocalSessionsDir() const { return TraceDir() / "local-sessions"; }
  std::filesystem::path SpecRedactionDir(std::string_view session_id) const;
  // A session's spec captures from its end until a push records them.
  std::filesystem::path KeptSpecDir(std::string_view session_id) const;
  std::filesystem::path RawSessionDir() const { return TraceDir() / "raw"; }

  void SetClock(Clock clock) { clock_ = std::move(clock); }
  base::TimePoint Now() const { return clock_(); }
  std::string NowTimestamp() const { return FormatTimestamp(Now()); }

  // Directory operations.
  base::Status InitTraceDir() const;
  // Empties raw/ and snapshots/ but the snapshot folders of `keep_sessions`
  // (the sessions still running), then InitTraceDir.
  base::Status WipeTraceDir(const std::set<std::string>& keep_sessions = {}) const;
  // Removes the store's own entries but local-sessions/, and the directory
  // when that leaves it empty.
  base::Status RemoveTraceDir() const;
  // Prunes records of commits not in `reachable` and sessions no longer
  // named by an unpushed commit that are older than kStaleSessionAge, but
  // for the sessions of `keep` (their IDs).
  base::Status GCOrphans(const std::map<std::string, bool>& reachable,
                         const std::set<std::string>& keep = {}) const;

  // Markers.
  base::Status MarkTraceInitialized() const { return Mark("initialized"); }
  bool IsTraceInitialized() const { return Has("initialized"); }
  base::Status RemoveTraceInitialized() const;
  base::Status MarkTraceRunActive() const { return Mark("run-active"); }
  bool IsTraceRunActive() const { return Has("run-active"); }
  base::Status MarkTraceRunLocal() const { return Mark("run-local"); }
  bool IsTraceRunLocal() const { return Has("run-local"); }
  base::Status ClearTraceRunActive() const;

  // Spec files that earlier pushes recorded for a session.
  base::Result<std::vector<std::string>> RecordedSpecFiles(std::string_view session_id) const;
  base::Status SetRecordedSpecFiles(std::string_view session_id,
                                    const std::vector<std::string>& names) const;
  base::Status RemoveSpecRedactions(std::string_view session_id) const;

  // Session and commit records.
  base::Status SaveSessionRecord(const SessionRecord& r) const;
  base::Result<std::optional<SessionRecord>> LoadSessionRecord(std::string_view session_id) const;
  bool SessionRecordExists(std::string_view session_id) const;
  base::Result<std::map<std::string, SessionRecord>> LoadAllSessionRecords() const;
  base::Status SaveCommitRecord(const CommitRecord& r) const;
  base::Result<std::vector<CommitRecord>> LoadAllCommitRecords() const;

  // Links to attested sessions until an assistant hook shows them.
  base::Status SavePendingLinks(const std::vector<std::string>& links) const;
  std::vector<std::string> PendingLinks() const;  // while fresh (600 s)
  void ClearPendingLinks() const;

  // Pre-edit snapshots.
  base::Status SaveFileSnapshot(const FileSnapshotKey& key, std::string_view content) const;
  base::Result<std::string> LoadFileSnapshot(const FileSnapshotKey& key) const;
  void DeleteFileSnapshot(const FileSnapshotKey& key) const;
  // When the snapshot LoadFileSnapshot gives was written; none without one.
  std::optional<base::TimePoint> FileSnapshotTime(const FileSnapshotKey& key) const;

  // Shell-call checkpoints.
  base::Status SaveShellPreSignature(const ShellCallKey& key, const WorktreeSignatures& s) const;
  base::Status SaveShellPreIndexSignature(const ShellCallKey& key,
                                          const WorktreeSignatures& s) const;
  base::Status SaveShellPreHeads(const ShellCallKey& key,
                                 const std::map<std::string, std::string>& heads) const;
  base::Status SaveShellPreReflog(const ShellCallKey& key,
                                  const std::map<std::string, git::ReflogPos>& pos) const;
  // One checkout's tables as sorted lists (a work tree's worth of entries
  // without a map of them); the same texts as the forms above.
  base::Status SaveShellPreSignature(const ShellCallKey& key, std::string_view root,
                                     const SignatureList& files) const;
  base::Status SaveShellPreIndexSignature(const ShellCallKey& key, std::string_view root,
                                          const SignatureList& files) const;
  base::Result<SignatureLists> LoadShellPreSignatureLists(const ShellCallKey& key) const;
  base::Result<WorktreeSignatures> LoadShellPreSignature(const ShellCallKey& key) const;
  base::Result<WorktreeSignatures> LoadShellPreIndexSignature(const ShellCallKey& key) const;
  base::Result<std::map<std::string, std::string>> LoadShellPreHeads(const ShellCallKey& key) const;
  base::Result<std::map<std::string, git::ReflogPos>> LoadShellPreReflog(
      const ShellCallKey& key) const;
  // The pre-command content of the files whose work-tree content differed
  // from the index (and of files git does not track): root → (path → blob
  // in the repository's object store, or "" for a file left unstored).
  base::Status SaveShellPreBlobs(const ShellCallKey& key, const WorktreeSignatures& blobs) const;
  base::Result<WorktreeSignatures> LoadShellPreBlobs(const ShellCallKey& key) const;
  // The blobs written for pre-command content, by content hash (SHA-256 →
  // object ID), so that a file unchanged since is not written again: views
  // in ascending hash order of the table the result holds; empty when the
  // table is missing or unreadable.
  struct ShellBlobIDs {
    SignatureLists held;
    SignatureList ids;
  };
  ShellBlobIDs LoadShellBlobIDs() const;
  // `ids` ascending by hash, each hash once.
  base::Status SaveShellBlobIDs(const SignatureList& ids) const;
  void DeleteShellPreSignature(const ShellCallKey& key) const;
  // Every shell-call table of one session (as DeleteShellPreSignature).
  void DeleteSessionShellCalls(std::string_view session_id) const;
  std::filesystem::path ShellPrePath(const ShellCallKey& key) const;
  // The note of a shell call in progress (what runs it), kept and deleted
  // with the call's tables; ShellPreCalls gives every such note of the store
  // as written, at most `limit` of them.
  base::Status SaveShellPreCall(const ShellCallKey& key, std::string_view text) const;
  std::vector<std::string> ShellPreCalls(size_t limit = 256) const;

  // The work-tree hash cache; absent when missing or unreadable.
  std::optional<git::HashCache> LoadWorktreeHashCache() const;
  base::Status SaveWorktreeHashCache(const git::HashCache& cache) const;
  // The cache's text as stored, mapped (none when it cannot be read), and
  // the cache written from a listing's entries whose `cached` is set.
  std::unique_ptr<const base::MappedFile> MapWorktreeHashCacheText() const;
  base::Status SaveWorktreeHashCache(const std::vector<git::CachedHashView>& entries) const;

  // Transcript copies.
  base::Status CopySessionJSONL(std::string_view session_id,
                                const std::filesystem::path& source_dir) const;
  base::Status CopyRawSessionFile(std::string_view session_id,
                                  const std::filesystem::path& source) const;

  // Skill copies and scan positions.
  std::filesystem::path SkillCopyDir(std::string_view session_id,
                                     const std::filesystem::path& skill_dir) const;
  base::Result<std::map<std::string, int64_t>> SkillScanOffsets(std::string_view session_id) const;
  base::Status SetSkillScanOffsets(std::string_view session_id,
                                   const std::map<std::string, int64_t>& offsets) const;

  // The AI-line ledger.
  std::filesystem::path LedgerPath(std::string_view session_id) const;
  base::Status RecordLineRanges(std::string_view session_id, std::string_view file,
                                const std::vector<LineRange>& ranges) const;
  base::Status RecordLineRangesAt(std::string_view session_id, std::string_view file,
                                  const std::vector<LineRange>& ranges, base::TimePoint at) const;
  base::Status RecordEdit(std::string_view session_id, std::string_view file,
                          const EditRecord& edit) const;
  base::Status RecordEditAt(std::string_view session_id, std::string_view file,
                            const EditRecord& edit, base::TimePoint at) const;
  base::Status SettleLines(std::string_view session_id, std::string_view file,
                           const LineSet& lines) const;
  base::Status MarkCommitted(std::string_view session_id, std::string_view commit_sha,
                             const std::map<std::string, LineSet>& settled) const;
  // The same with the session's pending edits as the caller has just
  // replayed them (of the settled files at least), instead of a replay.
  base::Status MarkCommitted(std::string_view session_id, std::string_view commit_sha,
                             const std::map<std::string, LineSet>& settled,
                             const std::map<std::string, PendingEdit>& pending) const;
  AILineAttribution LoadAILineAttribution(std::string_view session_id) const;
  // LoadAILineAttribution(session_id) of `files` alone (ReplayLedgerFiles).
  AILineAttribution LoadAILineAttribution(std::string_view session_id,
                                          const std::vector<std::string>& files) const;
  // Its open lines and pending edits alone (ReplayLedgerOpenWork).
  AILineAttribution LoadOpenWork(std::string_view session_id,
                                 const std::vector<std::string>& files) const;
  // LoadAILineAttribution(session_id).open of one file (none when absent).
  std::optional<OpenLines> LoadOpenLines(std::string_view session_id, std::string_view file) const;
  base::Result<std::vector<AILineAttribution>> LoadAllAILineAttributions() const;
  // The same ledgers (those that edit any file), each of `files` alone.
  base::Result<std::vector<AILineAttribution>> LoadAllAILineAttributions(
      const std::vector<std::string>& files) const;
  // The same without open lines and pending edits (ReplayLedgerHistory).
  AILineAttribution LoadAILineHistory(std::string_view session_id) const;
  base::Result<std::vector<AILineAttribution>> LoadAllAILineHistories() const;
  // The lines that other sessions' edits of `file` recorded at `since` or
  // later wrote and erased (each edit's lists, appended): what landed in a
  // file while a session held its before-content.
  LineSet OtherEditsSince(std::string_view session_id, std::string_view file,
                          base::TimePoint since) const;
  // Whether LoadAllAILineAttributions() gives any ledger; each ledger is
  // read up to its first edit.
  base::Result<bool> HasAILineEdits() const;

  // Creates TraceDir()/sub with its parents (0755, or `mode`), refusing
  // links below the trace directory; gives the folder.
  base::Result<std::filesystem::path> EnsureDir(const std::filesystem::path& sub,
                                                mode_t mode = 0755) const;
  // The same below CheckoutTraceDir().
  base::Result<std::filesystem::path> EnsureCheckoutDir(const std::filesystem::path& sub,
                                                        mode_t mode = 0755) const;

 private:
  base::Status Mark(std::string_view name) const;
  bool Has(std::string_view name) const;
  base::Status AppendEntries(std::string_view session_id,
                             const std::vector<LedgerEntry>& entries) const;
  base::Status SaveCheckpoint(const std::filesystem::path& path, const std::string& text) const;

  std::filesystem::path dir_;
  bool is_git_ = false;
  std::filesystem::path trace_dir_;
  std::filesystem::path checkout_dir_;
  // A trace directory inside the work tree gets a ".gitignore" of "*":
  // transcripts hold secrets and must never be committed by accident.
  bool needs_gitignore_ = false;
  Clock clock_;
};

// Where a tracePath value puts the trace directory (relative values start
// at the work-tree root): links resolved as far as the path exists, and
// nothing unless strictly inside the work tree or the git directory. The
// store holds raw transcripts: inside the work tree it takes only a folder
// that its own ignore rule covers (a new or empty folder, where it writes
// one, or one holding that rule alone as .gitignore), never a folder git
// would commit; inside the git directory never one of git's own folders.
// The error says why a value is refused ("is outside the repository",
// ...), to follow the value in a message.
struct TracePathPlace {
  std::filesystem::path dir;
  bool in_work_tree = false;  // rather than in the git directory
};
base::Result<TracePathPlace> ResolveTracePath(const std::filesystem::path& git_dir,
                                              const std::filesystem::path& root,
                                              const std::string& value);
// The refusal of a value outside the repository.
inline constexpr std::string_view kTracePathOutside = "is outside the repository";

// The repository's store; the settings file's tracePath is used only when it
// lies inside the work tree or the git directory. Without one, a linked
// worktree's store lies in the common git directory (CheckoutTraceDir in
// its own), and what an earlier build kept in the worktree's git folder is
// moved there once (MoveCheckoutStore). Never fails.
Store NewRepoStore(const std::filesystem::path& git_dir, const std::filesystem::path& root,
                   const base::Logger& log = base::Logger());

// The git directory that a linked worktree's git folder shares (its
// "commondir" file), else `git_dir` itself.
std::filesystem::path CommonGitDir(const std::filesystem::path& git_dir);

// Moves the shared entries of a trace directory that held a whole store
// (`from`: records, ledgers, sessions, transcript and skill copies, local
// evidence, markers) into `store`'s trace directory, leaving what belongs
// to the checkout. An entry the target also has is merged: commit and
// session records joined, a ledger appended with its commit marks
// renumbered, the log appended; of copies the target's is kept. Local
// evidence the target has for the same session stays where it is.
void MoveCheckoutStore(const std::filesystem::path& from, const Store& store,
                       const base::Logger& log = base::Logger());

struct Located {
  Store store;
  std::filesystem::path root;
};
base::Result<Located> Locate(const base::Logger& log = base::Logger());
base::Result<Located> LocateFrom(const std::filesystem::path& start,
                                 const base::Logger& log = base::Logger());
// <user cache>/quillbeam/trace/<HashDir(dir)>.
base::Result<std::filesystem::path> NonGitDir(const std::filesystem::path& dir);

// Transcript copy paths inside a raw folder.
std::filesystem::path RawSessionPath(const std::filesystem::path& raw_dir,
                                     std::string_view session_id);
std::filesystem::path RawSubagentDir(const std::filesystem::path& raw_dir,
                                     std::string_view session_id);
base::Result<std::filesystem::path> FindRawSessionFile(const std::filesystem::path& raw_dir,
                                                       std::string_view session_id);

// True when `id` is a plain file name: not empty, ".", "..", and without
// a path separator.
bool IsPlainFileName(std::string_view id);

}  // namespace qb::trace::state
