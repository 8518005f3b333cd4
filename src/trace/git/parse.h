// Readers of git's own output formats, kept apart from running git so that
// each can be tested and fuzzed on bytes alone. Every function takes
// outside input: none trusts a size, a count or a quoting it reads.
//
//   auto files = ParseUnifiedDiffZero(TRY(GitRawOutput(dir, diff_args)));
//   int64_t start = HunkOldStart("@@ -5,0 +6,2 @@");  // 6
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "materials/ai/session.h"
#include "trace/git/index_names.h"
#include "trace/git/records.h"

namespace qb::trace::git {

namespace session = materials::ai::session;

// One commit of the current branch.
struct BranchCommit {
  std::string sha;
  std::string message;       // trimmed
  int64_t committed_at = 0;  // seconds since the epoch
  int32_t utc_offset = 0;    // seconds east of UTC of the zone it is given in
  int64_t parents = 0;
  bool operator==(const BranchCommit&) const = default;
};

// The running totals of one file while commits are summed.
struct FileAgg {
  int64_t lines_added = 0;
  int64_t lines_removed = 0;
  std::string status;
};

// The empty tree of each object format, the parent of a root commit.
inline constexpr std::string_view kEmptyTreeSHA1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view kEmptyTreeSHA256 =
    "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";

// The new path of a numstat rename field, or none when it is no rename:
// "src/{old => new}/app.c" gives "src/new/app.c", "a.c => b.c" gives "b.c",
// "\"a\\tb\" => \"c\\td\"" gives "c\td" (a side git quotes is unquoted).
std::optional<std::string> ResolveNumstatRename(std::string_view field);
// "A" created, "C" copied, "D" deleted, "R" renamed, anything else modified.
std::string MapGitStatus(std::string_view field);
// The diff statistics of a range from `diff --numstat` and `diff
// --name-status` output (either may be empty when its git run failed).
session::CodeChanges ParseDiffStats(std::string_view numstat, std::string_view name_status);
// Folds one commit's summary into the running totals.
void AddCommitStats(session::CodeChanges& total, std::map<std::string, FileAgg>& agg,
                    const session::CodeChanges& commit);
// The totals as a summary with files sorted by path.
void FinalizeAggregatedFiles(session::CodeChanges& total,
                             const std::map<std::string, FileAgg>& agg);

// The record format of `git log` that BranchCommits asks for.
std::string BranchLogFormat();
// Parses that log; the first bad record fails the whole. `utc_offset` is
// the zone the times are given in.
base::Result<std::vector<BranchCommit>> ParseBranchLog(std::string_view out, int32_t utc_offset);

// The old-side start of a hunk header line ("@@ -12,3 +12,4 @@" gives 12).
int64_t HunkOldStart(std::string_view header);
// A C-style quoted path as git writes it, unquoted; anything else unchanged.
std::string UnquotePath(std::string_view text);
// The records of `git diff -U0` output; binary files give none.
std::vector<FileLines> ParseUnifiedDiffZero(std::string_view out);
// `git blame --porcelain` output.
std::vector<BlameLine> ParseBlamePorcelain(std::string_view out);
// True for a full object name of either format (40 or 64 lower-case hex).
bool IsFullHexSHA(std::string_view s);

// `git ls-files --stage -z` output: path → blob id of the stage-0 entries
// of the kinds asked for.
base::Result<std::map<std::string, std::string>> ParseStagedIndex(
    std::string_view out, StagedKinds kinds = StagedKinds::kFiles);
// `cat-file --batch` answers to blob-id requests, in `order` (path, blob id).
base::Result<std::map<std::string, std::string>> ParseStagedBlobs(
    std::string_view out, const std::vector<std::pair<std::string, std::string>>& order);
// `cat-file --batch` answers to "rev:path" requests for `paths` in order;
// a missing file gives an entry without content, a non-blob no entry.
base::Result<std::map<std::string, std::optional<std::string>>> ParseBaseBlobs(
    std::string_view out, std::string_view rev, const std::vector<std::string>& paths);
// A cat-file --batch header "<name> <type> <size>": type and size, or the
// failure "unexpected git cat-file header %q". Sizes above `max_size` or
// below 0 are refused.
struct BatchHeader {
  std::string type;
  int64_t size = 0;
};
base::Result<BatchHeader> ParseBatchHeader(std::string_view header, int64_t max_size);

// One line of the HEAD reflog file.
base::Result<ReflogEntry> ParseReflogLine(std::string_view line);
// One line of `git reflog show --format=%H%x09%gd%x09%gs`.
struct GitReflogLine {
  std::string text;
  std::string sha;
  std::string subject;
};
base::Result<GitReflogLine> ParseGitReflogLine(std::string_view line);

// `diff --name-status -z -M` output: old path → new path of renames.
std::map<std::string, std::string> ParseRenamesZ(std::string_view out);
// NUL-separated paths, empty pieces dropped.
std::vector<std::string> SplitNul(std::string_view out);

// `git log -1 --format=%H%n%P%n%B` of one commit, trimmed, and with `-z
// --name-status` the diff after the record's NUL: the id, the parents, the
// trimmed message and the paths the diff names (the new name of a rename or
// copy), in output order. None without an id.
struct HeadRecord {
  std::string sha;
  std::vector<std::string> parents;
  std::string message;
  std::vector<std::string> paths;
};
std::optional<HeadRecord> ParseHeadRecord(std::string_view out);

// The records of a `git log` whose format opens each with a line of the
// byte 0x00 and the full commit id ("%x00%H"): (id, the text after that
// line up to the next record), in output order; none when the output is
// anything else.
using CommitRecordText = std::pair<std::string_view, std::string_view>;
std::optional<std::vector<CommitRecordText>> SplitCommitRecords(std::string_view out);
// `diff-tree --stdin --always -z --name-status --diff-filter=R` output for
// `count` request lines that each diff the commit `header` against another
// commit: every request's renames (old path → new path) in request order,
// or none unless the output is exactly `count` such records.
std::optional<std::vector<std::map<std::string, std::string>>> ParseRenameRecordsZ(
    std::string_view out, std::string_view header, size_t count);
// What `cat-file --batch-check` with kObjectTypeFormat answers for a name:
// the object id and its type, or the name itself and "missing" or
// "ambiguous".
inline constexpr std::string_view kObjectTypeFormat = "--batch-check=%(objectname) %(objecttype)";
using ObjectType = std::pair<std::string, std::string>;
// The answers for `names` in order; none unless there is exactly one
// well-formed answer line for each.
std::optional<std::vector<ObjectType>> ParseObjectTypes(std::string_view out,
                                                        const std::vector<std::string>& names);
// `check-attr -z` output for `count` paths asked about `attr`: each path's
// value in request order, or none unless it answers exactly that.
std::optional<std::vector<std::string>> ParseCheckAttrZ(std::string_view out, std::string_view attr,
                                                        size_t count);

}  // namespace qb::trace::git
