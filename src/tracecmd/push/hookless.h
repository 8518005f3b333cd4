// Commits made without the commit hooks: a libgit2 client (an IDE, a
// script over pygit2) or `git commit-tree` runs no hook, so such a commit
// has no trailer and no record. At the push, each pushed commit without a
// record whose lines hold a session's pending lines is recorded for that
// session and its lines settled, as the commit hooks would have done.
//
//   records = RecordHooklessCommits(*git, store, root, std::move(records), log, scope);
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "trace/git/client.h"
#include "trace/state/records.h"
#include "trace/state/store.h"
#include "tracecmd/push/pushed_refs.h"

namespace qb::tracecmd::push {

// `records` with a record for each pushed commit (merges aside) that has
// none, is committed no earlier than the pending edits it is matched
// against, and that no remote-tracking branch holds yet (such a commit came
// from elsewhere). A commit that holds no session's lines gets a record
// without sessions, so that the next push does not read it again.
std::vector<trace::state::CommitRecord> RecordHooklessCommits(
    trace::git::Client& git, const trace::state::Store& store, const std::string& root,
    std::vector<trace::state::CommitRecord> records, const base::Logger& log,
    const PushScope& scope = {});

}  // namespace qb::tracecmd::push
