// The lines a merge adds beyond its parents, as git's combined diff shows
// them: only a file that differs from every parent has any, and of it the
// lines of the result that no parent holds (as often) are added, the lines
// every parent holds that the result dropped removed. The merged branch's
// own lines, which the first parent lacks, are no part of it.
//
//   auto files = TRY(git::MergeCommitLines(client, dir, sha));
//   auto staged = TRY(git::StagedMergeLines(client, dir, staged_paths, merge_heads));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trace/git/client.h"
#include "trace/git/records.h"

namespace qb::trace::git {

// The lines of `result` new to the merge of `parents` (one entry per
// parent, none where the parent lacks the file); nothing when the result
// equals a parent's version.
FileLines LinesNewToMerge(std::string path, std::string_view result,
                          const std::vector<std::optional<std::string>>& parents);

// `rev-list --parents` output of one commit: its parents, first parent
// first; an error for anything else.
base::Result<std::vector<std::string>> ParseParentList(std::string_view text);
// MERGE_HEAD's text: its object names, one a line (others left out).
std::vector<std::string> ParseMergeHeads(std::string_view text);

// The parents of a commit, first parent first.
base::Result<std::vector<std::string>> CommitParents(const std::string& dir,
                                                     const std::string& sha);

// The lines new to the merge commit `sha` against its parents, per file
// with any, in path order.
base::Result<std::vector<FileLines>> MergeCommitLines(Client& client, const std::string& dir,
                                                      const std::string& sha);

// The same for a merge being committed: the index's versions of `staged`
// (the files that differ from HEAD) against HEAD and `merge_heads`.
base::Result<std::vector<FileLines>> StagedMergeLines(Client& client, const std::string& dir,
                                                      const std::vector<std::string>& staged,
                                                      const std::vector<std::string>& merge_heads);

// The commits a merge in progress takes in: git's MERGE_HEAD, one object
// name a line; none when no merge is in progress.
std::vector<std::string> MergeHeads(const std::string& git_dir);

}  // namespace qb::trace::git
