// Lines committed again: after `git reset --soft HEAD~2` and one commit,
// `git reset HEAD~1` and a new commit, or `git cherry-pick -n` and a
// commit, a session's lines were settled by a commit that the new commit's
// parent does not reach, so no session has them pending any more. They are
// still that session's lines when the staged change adds them again.
//
//   ids = MergeSessionIDs(ids, RecommittedSessions(*client, store, root, ledgers, staged, log));
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "trace/git/client.h"
#include "trace/state/ledger.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

// The sessions (sorted) for which, in some staged file, at least half of
// the lines (blank ones aside) that one commit HEAD does not reach settled
// are added again by the staged change (HEAD to the index); a line two
// sessions wrote counts for the one that wrote it last, and a line some
// session has open counts for none of them. `ledgers` are the sessions'
// ledgers of the staged files.
std::vector<std::string> RecommittedSessions(
    trace::git::Client& client, const trace::state::Store& store, const std::filesystem::path& root,
    const std::vector<trace::state::AILineAttribution>& ledgers,
    const std::vector<std::string>& staged, const base::Logger& log);

// Whether a change whose added lines not yet given to a session are
// `left` (fingerprints) takes up a commit's `settled` lines again: at least
// half of them, blank ones aside. Those it takes leave `left`.
bool TakesUpAgain(const std::vector<std::string>& settled, trace::state::LineCounts& left);

}  // namespace qb::tracecmd::hooks
