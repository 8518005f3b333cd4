// Which commits a push covers and which sessions they belong to: every
// commit record of the store, records restored for commits that a rebase or
// cherry-pick gave a new SHA, only the current branch's own non-merge
// commits, sessions whose lines later commits replaced, and the AI-assisted
// commits grouped by session with each session's evidence built. Commits
// without sessions are marked handled here; the others only once the
// caller's attestation succeeded.
//
//   auto g = TRY(GatherPushSessions(store, root, "coding", /*allow_empty=*/false, log));
//   ... attest g.evidence ...; FinalizePush(store, root, g.to_mark, log);
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "trace/git/client.h"
#include "trace/state/records.h"
#include "trace/state/store.h"
#include "tracecmd/push/evidence.h"
#include "tracecmd/push/pushed_refs.h"

namespace qb::tracecmd::push {

struct GatheredSessions {
  std::vector<SessionEvidence> evidence;
  std::vector<trace::state::CommitRecord> to_mark;
};

// The records not handled yet that name sessions, of commits a
// remote-tracking branch already reaches and that `branch` lacks: an
// earlier push sent them while its evidence could not be stored (a refused
// token, the control plane down). Every push takes them up again, whatever
// ref it pushes, until their evidence is stored.
std::vector<trace::state::CommitRecord> UnstoredPushedCommits(
    trace::git::Client& git, const std::string& root,
    const std::vector<trace::state::CommitRecord>& records,
    const std::vector<trace::state::CommitRecord>& branch, const base::Logger& log);

// Where each session's lines are read: the first pushed tip that reaches
// all of the session's own commits (else the most of them), else its
// newest own commit; none (HEAD) without pushed tips.
std::map<std::string, std::string> SessionTips(trace::git::Client& git, const std::string& root,
                                               const CommitGroups& groups, const PushScope& scope,
                                               const base::Logger& log);

// "load commit records: ..." when the commits folder cannot be read; every
// other problem only narrows the result. `scope` says which commits the
// push covers (by default the current branch beyond its base).
base::Result<GatheredSessions> GatherPushSessions(const trace::state::Store& store,
                                                  const std::string& root, const std::string& mode,
                                                  bool allow_empty, const base::Logger& log,
                                                  const PushScope& scope = {});

std::vector<trace::state::CommitRecord> RecordRebasedCommits(
    trace::git::Client& git, const trace::state::Store& store, const std::string& root,
    std::vector<trace::state::CommitRecord> records, const SessionRecords& sessions,
    const base::Logger& log, const PushScope& scope = {});

// The records of the commits the push covers, oldest first as the history
// has them; merges only where they name sessions, each put into `merges`.
std::vector<trace::state::CommitRecord> FilterCurrentBranchCommits(
    trace::git::Client& git, const std::string& root,
    const std::vector<trace::state::CommitRecord>& records, const base::Logger& log,
    const PushScope& scope = {}, std::set<std::string>* merges = nullptr);

// The records handled by an earlier push that still name the refs it sent
// them with: one the remote now holds (a remote-tracking branch or the
// remote's copy of a ref this push sends reaches it) is saved without them;
// one whose ref this push sends again while the remote's copy of that ref
// lacks it (git or the remote refused that push) counts as not handled.
// Nothing else tells a refused push (a push by address or to a review ref
// makes no remote-tracking branch): the others stay handled.
void ReopenUnconfirmed(trace::git::Client& git, const trace::state::Store& store,
                       const std::string& root, const PushScope& scope,
                       std::vector<trace::state::CommitRecord>& records, const base::Logger& log);

// Gives each record not handled yet that names sessions the refs of the
// push (`scope`, peeled) whose commit reaches it, for the next push to
// confirm; nothing without the remote's address, nor for a push of very
// many refs at once.
void NamePushTargets(trace::git::Client& git, const std::string& root, const PushScope& scope,
                     std::vector<trace::state::CommitRecord>& records, const base::Logger& log);

// Every session's ledger without its open lines and pending edits: the
// push attributes committed lines only.
Ledgers LoadLedgers(const trace::state::Store& store, const base::Logger& log);

// Marks the records without any session as handled.
void MarkScanned(const trace::state::Store& store,
                 const std::vector<trace::state::CommitRecord>& records, const base::Logger& log);

CommitGroups SessionCommitGroups(const std::vector<trace::state::CommitRecord>& ai_records,
                                 const SessionRecords& sessions, bool allow_empty);

}  // namespace qb::tracecmd::push
