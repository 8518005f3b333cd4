// The trace core's only way into a git repository. `NewGitClient` gives the
// client that runs the git executable when one is on the search path, else
// the one that reads the repository through libgit2; both are stateless.
//
//   auto client = git::NewGitClient();
//   auto [sha, message] = TRY(client->CommitHeadInfo(dir));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "materials/ai/session.h"
#include "trace/git/index_names.h"
#include "trace/git/parse.h"
#include "trace/git/records.h"

namespace qb::trace::git {

struct HeadInfo {
  std::string sha;
  std::string message;
  // Full ids, first parent first; none for a root commit.
  std::vector<std::string> parents;
};

struct HeadAndPaths {
  HeadInfo info;
  std::vector<std::string> paths;
};

// A moment with the zone it is shown in (seconds east of UTC); callers
// compare only `seconds`.
struct GitTime {
  int64_t seconds = 0;
  int32_t utc_offset = 0;
};

// The commits reachable from `tips` and from none of `ends` (object names;
// one the repository lacks is left out), nor, with `beyond_base`, from the
// base branches (BaseRefs of `branches`: the names of the branches walked).
struct CommitRange {
  std::vector<std::string> tips, ends;
  bool beyond_base = true;
  std::vector<std::string> branches;
};

using PathTest = std::function<bool(const std::string& path)>;
// path → content; an entry without content means the revision lacks it.
using FileContents = std::map<std::string, std::optional<std::string>>;

// The twenty-four operations; the first argument is a folder of the work tree.
// Quiet operations (summaries, context, staged files and reachable commits on
// the executable side) turn every git failure into an empty result.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<std::vector<BlameLine>> Blame(const std::string& dir, const std::string& rev,
                                                     const std::string& path) = 0;
  virtual base::Result<std::vector<std::string>> BranchCommitSHAs(const std::string& dir) = 0;
  virtual base::Result<std::vector<BranchCommit>> BranchCommits(const std::string& dir,
                                                                const std::string& filter) = 0;
  virtual session::CodeChanges CodeChanges(const std::string& dir) = 0;
  virtual session::CodeChanges CodeChangesForCommits(const std::string& dir,
                                                     const std::vector<std::string>& shas) = 0;
  virtual session::CodeChanges CodeChangesForRange(const std::string& dir, const std::string& first,
                                                   const std::string& last) = 0;
  virtual base::Result<HeadInfo> CommitHeadInfo(const std::string& dir) = 0;
  virtual base::Result<std::vector<FileLines>> CommitLines(const std::string& dir,
                                                           const std::string& sha) = 0;
  virtual session::GitContext Context(const std::string& dir) = 0;
  virtual base::Result<std::optional<std::string>> FileAt(const std::string& dir,
                                                          const std::string& rev,
                                                          const std::string& path) = 0;
  virtual base::Result<FileContents> FilesAt(const std::string& dir, const std::string& rev,
                                             const std::vector<std::string>& paths) = 0;
  virtual PathTest GeneratedMatcher(const std::string& dir) = 0;
  virtual base::Result<GitTime> HeadAuthorTime(const std::string& dir) = 0;
  virtual base::Result<std::map<std::string, std::string>> IndexBlobs(
      const std::string& dir, const std::map<std::string, std::string>& blob_ids) = 0;
  virtual base::Result<std::string> IndexFile(const std::string& dir, const std::string& path) = 0;
  virtual base::Result<bool> IsMergeCommit(const std::string& dir, const std::string& sha) = 0;
  virtual base::Result<std::set<std::string>> LocalReachableSHAs(const std::string& dir) = 0;
  virtual base::Result<std::map<std::string, std::string>> Renames(const std::string& dir,
                                                                   const std::string& from,
                                                                   const std::string& to) = 0;
  virtual base::Result<std::map<std::string, std::string>> SnapshotIndex(
      const std::string& dir) = 0;
  // SnapshotIndex(dir) with the entries of the kinds asked for: a shell
  // command's attribution counts a link it stages as the line git shows.
  virtual base::Result<std::map<std::string, std::string>> SnapshotIndexOf(const std::string& dir,
                                                                           StagedKinds kinds) = 0;
  virtual base::Result<std::vector<std::string>> StagedFiles(const std::string& dir) = 0;
  // The staged change's new paths: a file git's rename and copy detection
  // sees as renamed or copied → the path it came from; any other added
  // file → empty.
  virtual base::Result<std::map<std::string, std::string>> StagedAdditions(
      const std::string& dir) = 0;
  // BranchCommits over `range` instead of HEAD beyond the base branch.
  virtual base::Result<std::vector<BranchCommit>> RangeCommits(const std::string& dir,
                                                               const CommitRange& range,
                                                               const std::string& filter) = 0;
  // Those of `shas` that a remote-tracking branch (refs/remotes/) reaches.
  virtual base::Result<std::set<std::string>> RemoteReachable(
      const std::string& dir, const std::vector<std::string>& shas) = 0;
  // Those of `shas` that any of `tips` reaches (both full object names; one
  // the repository lacks is left out).
  virtual base::Result<std::set<std::string>> ReachableFrom(
      const std::string& dir, const std::vector<std::string>& shas,
      const std::vector<std::string>& tips) = 0;

  // Batched forms for a caller that needs the same answer for many commits
  // or paths, as one operation per item would give it. An answer holds only
  // what was read: an item missing from it is asked again through the
  // one-item operation, which also tells its failure. These defaults ask
  // item by item; the executable client asks one git process for many.
  virtual std::map<std::string, std::vector<FileLines>> CommitLinesOf(
      const std::string& dir, const std::vector<std::string>& shas);
  // Renames(dir, from, to) for every `from`.
  virtual std::map<std::string, std::map<std::string, std::string>> RenamesSince(
      const std::string& dir, const std::vector<std::string>& froms, const std::string& to);
  // GeneratedMatcher(dir)'s answer for every path.
  virtual std::map<std::string, bool> GeneratedAmong(const std::string& dir,
                                                     const std::vector<std::string>& paths);
  // Blame(dir, rev, path) for every path.
  virtual std::map<std::string, std::vector<BlameLine>> BlamesAt(
      const std::string& dir, const std::string& rev, const std::vector<std::string>& paths);

  // The paths of CodeChangesForRange(dir, sha, sha).files, in its order: a
  // commit hook needs only the names, and the executable client reads them
  // with one git process instead of two.
  virtual std::vector<std::string> CommitPaths(const std::string& dir, const std::string& sha);
  // CommitHeadInfo(dir) and, unless HEAD is a merge, CommitPaths(dir, its
  // sha): what the post-commit hook reads, in one git process on the
  // executable side.
  virtual base::Result<HeadAndPaths> CommitHeadWithPaths(const std::string& dir);
  // SnapshotIndexOf(dir, kinds) as one list in ascending path order: a
  // shell call stores every checkout's index in that form, and a map of its
  // paths cost more than reading them. The executable client reads the
  // index file straight into the list where it can.
  virtual base::Result<StagedListing> SnapshotIndexListing(const std::string& dir,
                                                           StagedKinds kinds);
};

// Looks for "git" on the search path at every call (never cached).
std::unique_ptr<Client> NewGitClient();

// The commit id of `client.CommitHeadInfo(dir)`, failing where it fails;
// read from the repository's files when `dir` is the top of a plain one.
base::Result<std::string> HeadCommitSHA(Client& client, const std::string& dir);

#define QB_GIT_CLIENT_OPERATIONS                                                                   \
  base::Result<std::vector<BlameLine>> Blame(const std::string& dir, const std::string& rev,       \
                                             const std::string& path) override;                    \
  base::Result<std::vector<std::string>> BranchCommitSHAs(const std::string& dir) override;        \
  base::Result<std::vector<BranchCommit>> BranchCommits(const std::string& dir,                    \
                                                        const std::string& filter) override;       \
  session::CodeChanges CodeChanges(const std::string& dir) override;                               \
  session::CodeChanges CodeChangesForCommits(const std::string& dir,                               \
                                             const std::vector<std::string>& shas) override;       \
  session::CodeChanges CodeChangesForRange(const std::string& dir, const std::string& first,       \
                                           const std::string& last) override;                      \
  base::Result<HeadInfo> CommitHeadInfo(const std::string& dir) override;                          \
  base::Result<std::vector<FileLines>> CommitLines(const std::string& dir, const std::string& sha) \
      override;                                                                                    \
  session::GitContext Context(const std::string& dir) override;                                    \
  base::Result<std::optional<std::string>> FileAt(const std::string& dir, const std::string& rev,  \
                                                  const std::string& path) override;               \
  base::Result<FileContents> FilesAt(const std::string& dir, const std::string& rev,               \
                                     const std::vector<std::string>& paths) override;              \
  PathTest GeneratedMatcher(const std::string& dir) override;                                      \
  base::Result<GitTime> HeadAuthorTime(const std::string& dir) override;                           \
  base::Result<std::map<std::string, std::string>> IndexBlobs(                                     \
      const std::string& dir, const std::map<std::string, std::string>& blob_ids) override;        \
  base::Result<std::string> IndexFile(const std::string& dir, const std::string& path) override;   \
  base::Result<bool> IsMergeCommit(const std::string& dir, const std::string& sha) override;       \
  base::Result<std::set<std::string>> LocalReachableSHAs(const std::string& dir) override;         \
  base::Result<std::map<std::string, std::string>> Renames(                                        \
      const std::string& dir, const std::string& from, const std::string& to) override;            \
  base::Result<std::map<std::string, std::string>> SnapshotIndex(const std::string& dir) override; \
  base::Result<std::map<std::string, std::string>> SnapshotIndexOf(const std::string& dir,         \
                                                                   StagedKinds kinds) override;    \
  base::Result<std::vector<std::string>> StagedFiles(const std::string& dir) override;             \
  base::Result<std::map<std::string, std::string>> StagedAdditions(const std::string& dir)         \
      override;                                                                                    \
  base::Result<std::vector<BranchCommit>> RangeCommits(                                            \
      const std::string& dir, const CommitRange& range, const std::string& filter) override;       \
  base::Result<std::set<std::string>> RemoteReachable(                                             \
      const std::string& dir, const std::vector<std::string>& shas) override;                      \
  base::Result<std::set<std::string>> ReachableFrom(                                               \
      const std::string& dir, const std::vector<std::string>& shas,                                \
      const std::vector<std::string>& tips) override;

// Runs the git executable for every operation.
class ExecClient : public Client {
 public:
  QB_GIT_CLIENT_OPERATIONS
  std::map<std::string, std::vector<FileLines>> CommitLinesOf(
      const std::string& dir, const std::vector<std::string>& shas) override;
  std::map<std::string, std::map<std::string, std::string>> RenamesSince(
      const std::string& dir, const std::vector<std::string>& froms,
      const std::string& to) override;
  std::map<std::string, bool> GeneratedAmong(const std::string& dir,
                                             const std::vector<std::string>& paths) override;
  std::map<std::string, std::vector<BlameLine>> BlamesAt(
      const std::string& dir, const std::string& rev,
      const std::vector<std::string>& paths) override;
  std::vector<std::string> CommitPaths(const std::string& dir, const std::string& sha) override;
  base::Result<HeadAndPaths> CommitHeadWithPaths(const std::string& dir) override;
  base::Result<StagedListing> SnapshotIndexListing(const std::string& dir,
                                                   StagedKinds kinds) override;
};

// Reads the repository through libgit2; its visible differences from
// ExecClient are listed in builtin_client.cpp.
class BuiltinClient : public Client {
 public:
  QB_GIT_CLIENT_OPERATIONS
};

// The base branch that summaries and branch walks measure against
// ("refs/remotes/origin/HEAD"'s target, else origin/main, else
// origin/master), or empty.
std::string DetectBaseBranch(const std::string& dir);

// What a walk of `branches` (short names) stops at: DetectBaseBranch's
// answer, else every remote-tracking branch (refs/remotes/<remote>/<name>)
// but the walked branches' own copies and the remotes' HEADs, so that a
// repository whose default branch is neither main nor master, pushed
// without origin/HEAD, still has its base.
std::vector<std::string> BaseRefs(const std::string& dir, const std::vector<std::string>& branches);
// Whether a remote-tracking ref name (refs/remotes/<remote>/<name>) is a
// base for a walk of `branches`.
bool IsBaseRemoteRef(std::string_view ref, const std::vector<std::string>& branches);

}  // namespace qb::trace::git
