// Which committed lines an assistant session wrote. The first half keeps a
// session's ledger in step with the repository between edits (lines others
// replaced, lines already open, the commits a shell command made, the lines
// a commit took up); the second splits a session's committed lines between
// the assistant ("ai") and people ("human") at push time. Lines are
// compared by fingerprint only, and each written line matches once.
//
//   state::LineSet settled = SettleCommit(open, worktree, clean, file_lines);
//   Enrich(sid, ledgers, commits, blames, changes);   // fills the AI/human figures
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "materials/ai/session.h"
#include "trace/attribution/edit.h"
#include "trace/git/records.h"
#include "trace/state/ledger.h"

namespace qb::trace::attribution {

using materials::ai::session::CodeChanges;
using materials::ai::session::FileChange;

// One commit of a session as the push sees it.
struct CommitLines {
  std::string sha;
  std::vector<std::string> session_ids;
  std::vector<git::FileLines> files;
  // Absent for a commit the session made; present (maybe empty) for one it
  // joined by replacing the session's committed lines: path → fingerprints
  // of the lines put in their place.
  std::optional<std::map<std::string, std::vector<std::string>>> joined;

  const git::FileLines* File(const std::string& path) const;
};

// Open added lines the content no longer holds as often (removed: empty).
state::LineSet ReplacedLines(const state::OpenLines* open, std::string_view content);
// The edit without the fingerprints already open, counts lowered to match.
Edit DropOpen(const state::OpenLines* open, Edit edit);
// The edit with the last line of `before` that had no newline and gained
// one as a line it wrote (and erased): git shows that line changed, while
// the edit's fingerprints, the same for the line before and after, leave
// it out.
Edit WithRenewedLastLine(std::string_view before, std::string_view after, Edit edit);
// The edit without the lines `others` wrote and erased (fingerprints, each
// taken once): the changes other sessions recorded while this edit's
// before-content was held. Inserted lines of `after` so taken leave the
// ranges; an edit left with no line is unchanged.
Edit DropOthers(const state::LineSet& others, std::string_view after, Edit edit);
// The reflog entries of commits that the command itself made, when the
// entries prove that it alone moved HEAD from `before` to `after`.
std::vector<git::ReflogEntry> OwnCommits(const std::string& before, const std::string& after,
                                         const std::vector<git::ReflogEntry>& entries);
// (changed, deleted) paths between two tables of path → hash: changed
// are those of `after` whose hash differs or that `before` lacks, deleted
// those of `before` that `after` lacks, both in path order. The index's
// tables come as maps; the work tree's as lists of views, each ascending
// with a path at most once, so neither needs a map built.
std::pair<std::vector<std::string>, std::vector<std::string>> ChangedPaths(
    const std::map<std::string, std::string>& before,
    const std::map<std::string, std::string>& after);
std::pair<std::vector<std::string>, std::vector<std::string>> ChangedListedPaths(
    const std::vector<std::pair<std::string_view, std::string_view>>& before,
    const std::vector<git::CachedHashView>& after);
// The open lines that a commit took up, or that the work tree lost.
state::LineSet SettleCommit(const state::OpenLines* open, std::string_view worktree, bool clean,
                            const git::FileLines& file_lines);
// SettleCommit of each file of a commit, the answers in the files' order;
// a commit of many lines has its files settled on several threads.
struct SettleFile {
  const state::OpenLines* open = nullptr;
  std::string_view worktree;
  bool clean = false;
  const git::FileLines* file_lines = nullptr;
};
std::vector<state::LineSet> SettleFiles(const std::vector<SettleFile>& files);

// Drops the files `is_generated` flags, with their counts.
void FilterGenerated(CodeChanges& changes,
                     const std::function<bool(const std::string&)>& is_generated);

// Splits every file's lines of `changes` between the session and people.
// Long blames have their lines matched on several threads, `matchers` of
// them when it is not 0; any number gives the same figures.
void Enrich(const std::string& session_id,
            const std::map<std::string, state::AILineAttribution>& ledgers,
            const std::vector<CommitLines>& commits,
            const std::map<std::string, std::vector<git::BlameLine>>& blames, CodeChanges& changes,
            int matchers = 0);

}  // namespace qb::trace::attribution
