// Fuzzes every reader of git's output: numstat and name-status, the -U0
// diff, blame porcelain, ls-files, index files, cat-file headers and
// bodies, both reflog forms, the branch log, HEAD's log with its paths,
// the records of batched log, a commit's parents, MERGE_HEAD, a merge's own lines, diff-tree,
// cat-file --batch-check and check-attr runs, ignore patterns, and the repository files read in
// place of git (refs, packed refs, pack indexes, settings and a setting's value, loose commits).
// Every input gives a value or an error, never a crash, a hang or an allocation the input size does
// not bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trace/git/config_files.h"
#include "trace/git/ignore.h"
#include "trace/git/index_names.h"
#include "trace/git/merge_lines.h"
#include "trace/git/parse.h"
#include "trace/git/reflog.h"
#include "trace/git/repo_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::trace::git;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  size_t cut = raw.find('\x01');
  std::string_view a = raw.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : raw.substr(cut + 1);
  (void)ParseDiffStats(a, b);
  (void)ResolveNumstatRename(raw);
  (void)ParseBranchLog(raw, 0);
  (void)ParseUnifiedDiffZero(raw);
  (void)HunkOldStart(raw);
  (void)UnquotePath(raw);
  (void)ParseBlamePorcelain(raw);
  (void)ParseStagedIndex(raw);
  (void)ParseIndexNames(raw);
  auto staged = ParseStagedIndexFile(raw);
  auto listing = ParseStagedIndexListing(raw);
  if (staged.has_value() != listing.has_value()) __builtin_trap();
  if (staged) {
    if (staged->size() != listing->files.size()) __builtin_trap();
    size_t i = 0;
    for (const auto& [path, id] : *staged) {
      if (listing->files[i].first != path || listing->files[i].second != id) __builtin_trap();
      ++i;
    }
  }
  (void)ParseRefFile(raw);
  (void)FindPackedRef(raw, "refs/heads/main");
  (void)PackIndexHolds(raw, a.substr(0, 20));
  (void)PlainConfig(raw);
  (void)FindSetting(raw, "core", "hookspath");
  (void)InflateLooseObject(raw, 1 << 16);
  (void)CommitLogText(std::string(40, 'a'), raw);
  (void)ParseStagedBlobs(raw, {{"a", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"}, {"b", "0"}});
  (void)ParseBaseBlobs(raw, "HEAD", {"a", "b c"});
  (void)ParseBatchHeader(a, int64_t{1} << 30);
  (void)ParseReflogFile(raw);
  (void)ParseGitReflogLine(a);
  (void)ParseRenamesZ(raw);
  (void)SplitNul(raw);
  (void)ParseHeadRecord(raw);
  (void)ParseParentList(raw);
  (void)ParseMergeHeads(raw);
  (void)LinesNewToMerge("f", raw, {std::string(a), std::nullopt, std::string(b)});
  (void)SplitCommitRecords(raw);
  (void)ParseRenameRecordsZ(b, a.substr(0, 64), 3);
  (void)ParseCheckAttrZ(b, a.substr(0, 32), 2);
  (void)ParseObjectTypes(raw, {"HEAD^{commit}", "HEAD:a b", std::string(40, 'e')});
  auto rules = ParseIgnorePatterns(a, "");
  std::string path(b.substr(0, 256));
  (void)MatchIgnore(rules, path, false);
  (void)MatchIgnore(rules, path, true);
  if (a.size() < 128) (void)WildMatch(a, b.substr(0, 256));
  return 0;
}
