// What the push road shares with the local store once sessions are out:
// who the attestation is for, the dashboard links of the attested
// sessions, and the clean-up after success.
//
//   auto id = ResolvePushIdentity(root, opts);          // project, organisation, workflow
//   FinalizePush(store, root, gathered.to_mark, log);   // marks, wipes, prunes
//   PruneOrphans(store, root, log);                     // prunes only
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "trace/state/records.h"
#include "trace/state/store.h"
#include "tracecmd/push/gather.h"
#include "tracecmd/push/push.h"

namespace qb::tracecmd::push {

inline constexpr const char* kDefaultTraceWorkflow = "ai-coding-session";
// What the warning of a failed upload tells: every push takes up the
// sessions of pushed commits whose evidence was never stored.
inline constexpr const char* kSentAtNextPush = "the session will be sent at the next push";

struct PushIdentity {
  std::string project;
  std::string organization;
  std::string workflow;
};
PushIdentity ResolvePushIdentity(const std::filesystem::path& root, const TracePushOpts& opts);

// The dashboard link of each session (none without a showable dashboard
// address), each logged at info level.
std::vector<std::string> LogAttestedSessions(const std::string& dashboard_url,
                                             const std::string& organization,
                                             const std::vector<std::string>& session_ids,
                                             const base::Logger& log);

// The records of `gathered.to_mark` that name no session whose evidence
// was built but not among `stored`: those stay unhandled for the next push.
std::vector<trace::state::CommitRecord> StoredCommits(const GatheredSessions& gathered,
                                                      const std::vector<std::string>& stored,
                                                      const base::Logger& log);

// Marks the records handled, wipes the single-use trace state of sessions
// no longer running, and prunes records of commits no branch reaches.
void FinalizePush(const trace::state::Store& store, const std::filesystem::path& root,
                  const std::vector<trace::state::CommitRecord>& to_mark, const base::Logger& log);

// The pruning of FinalizePush alone: records of commits no local branch
// reaches, damaged records, stale sessions and their folders. A push that
// stores nothing still runs it.
void PruneOrphans(const trace::state::Store& store, const std::filesystem::path& root,
                  const base::Logger& log);

// The sessions old enough for the pruning to take whose uncommitted AI
// lines the checkout at `root` still holds: it keeps them, so that the
// commit that takes the lines up later finds its session.
std::set<std::string> SessionsWithWorkInTree(const trace::state::Store& store,
                                             const std::filesystem::path& root);

}  // namespace qb::tracecmd::push
