/*
 * Finds pushed commits that have no record and ties them to the sessions whose pending lines they
 * hold. The commits are listed first, their changed lines are read in one batch, and the ledgers
 * of every path they touch are loaded together. Each commit is then matched by line fingerprints,
 * recorded, and, if sessions matched, its lines are settled and the ledgers reloaded. Commits must
 * go oldest first, because each settlement changes what later ones can match. Git or store
 * failures never stop the push here: they are logged or simply narrow the result.
 */
#include "tracecmd/push/hookless.h"

#include <chrono>
#include <map>
#include <set>

#include "trace/attribution/edit.h"
#include "tracecmd/hooks/commit_hooks.h"

namespace qb::tracecmd::push {

namespace git = trace::git;
using trace::state::AILineAttribution;
using trace::state::CommitRecord;

namespace {

// The commits of the push that have no record, oldest first.
std::vector<git::BranchCommit> Unrecorded(git::Client& client, const std::string& root,
                                          const std::vector<CommitRecord>& records,
                                          const PushScope& scope, const base::Logger& log) {
  // With refs in the scope the commits come from those refs; without them, from the current
  // branch.
  auto listed =
      scope.refs ? client.RangeCommits(root, *scope.refs, "") : client.BranchCommits(root, "");
  if (!listed) {
    log.Debug("could not list the pushed commits", {{"error", listed.error()}});
    return {};
  }
  std::set<std::string> known;
  for (const auto& r : records) known.insert(r.sha);
  std::vector<git::BranchCommit> out;
  // The list arrives newest first, so the reverse walk gives oldest first. A parent count of 0 or
  // 1 passes, which keeps a root commit and drops merges.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it)
    if (!known.count(it->sha) && it->parents <= 1) out.push_back(std::move(*it));
  if (out.empty()) return out;
  std::vector<std::string> shas;
  for (const auto& c : out) shas.push_back(c.sha);
  auto held = client.RemoteReachable(root, shas);
  // Without an answer on what the remote holds, nothing is returned: a commit fetched from
  // elsewhere could otherwise be credited to a local session.
  if (!held) return {};
  std::erase_if(out, [&](const git::BranchCommit& c) { return held->count(c.sha) > 0; });
  return out;
}

// Null when the ledger has no open lines for the path; the pointer reaches into `ledger`, so it
// must not outlive a reload of the ledgers.
const trace::state::OpenLines* OpenOf(const AILineAttribution& ledger, const std::string& path) {
  auto it = ledger.open.find(path);
  return it == ledger.open.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<CommitRecord> RecordHooklessCommits(git::Client& client,
                                                const trace::state::Store& store,
                                                const std::string& root,
                                                std::vector<CommitRecord> records,
                                                const base::Logger& log, const PushScope& scope) {
  // Without any ledger edits no commit can match, so this returns before git is asked anything. An
  // unreadable answer is treated the same way.
  if (auto edits = store.HasAILineEdits(); !edits || !*edits) return records;
  std::vector<git::BranchCommit> commits = Unrecorded(client, root, records, scope, log);
  if (commits.empty()) return records;
  std::vector<std::string> shas;
  for (const auto& c : commits) shas.push_back(c.sha);
  std::map<std::string, std::vector<git::FileLines>> lines = client.CommitLinesOf(root, shas);
  std::set<std::string> paths;
  for (const auto& [_, files] : lines)
    for (const auto& f : files) paths.insert(f.path);
  const std::vector<std::string> all_paths(paths.begin(), paths.end());
  auto ledgers = store.LoadAllAILineAttributions(all_paths);
  if (!ledgers) {
    log.Debug("could not load AI line attributions", {{"error", ledgers.error()}});
    return records;
  }
  for (const git::BranchCommit& c : commits) {
    auto got = lines.find(c.sha);
    if (got == lines.end()) continue;  // read again by the next push
    std::vector<std::string> files;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> prints;
    for (const git::FileLines& f : got->second) {
      files.push_back(f.path);
      // Added and removed lines stay apart and in file order, as fingerprints, for comparison with
      // the ledger's open lines.
      auto& [added, removed] = prints[f.path];
      for (const auto& l : f.added) added.push_back(trace::attribution::Fingerprint(l));
      for (const auto& l : f.removed) removed.push_back(trace::attribution::Fingerprint(l));
    }
    // A commit holds only lines written before it was made (git's time is
    // to the second).
    const base::TimePoint made{std::chrono::seconds(c.committed_at + 1)};
    std::vector<std::string> ids = hooks::MatchSessionsToFiles(
        *ledgers, files, [&](const AILineAttribution& ledger, const std::string& path) {
          // A commit stamped at second 100 gives `made` = 101, so an edit at 100.7 can still match
          // while one at 101.5 cannot. `at` throws on an absent path, so this callback relies on
          // being asked only about paths the ledger has pending.
          if (ledger.pending.at(path).at > made) return hooks::Holding::kNone;
          const auto& [added, removed] = prints.at(path);
          return hooks::HoldsOpenLines(OpenOf(ledger, path), added, removed);
        });
    CommitRecord rec{.sha = c.sha,
                     .message = c.message,
                     .session_ids = ids,
                     .timestamp = trace::state::FormatTimestamp(
                         base::TimePoint(std::chrono::seconds(c.committed_at)))};
    // Saving comes before settling: if it fails, the ledgers stay untouched by this commit and it
    // is left out of the result.
    if (auto st = store.SaveCommitRecord(rec); !st) {
      log.Debug("could not save the record of a commit made without hooks",
                {{"sha", c.sha}, {"error", st.error()}});
      continue;
    }
    if (!ids.empty()) {
      std::string joined;
      for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
      log.Debug("recorded a commit made without the commit hooks",
                {{"sha", c.sha}, {"session_ids", joined}});
      // A failure here is only logged; the record already saved keeps its sessions and still joins
      // the result.
      if (auto st = hooks::SettleCommittedLines(client, store, root, c.sha, ids); !st)
        log.Debug("could not settle the lines of a commit made without hooks",
                  {{"sha", c.sha}, {"error", st.error()}});
      // The lines it took up are pending no more for the commits after it.
      if (auto again = store.LoadAllAILineAttributions(all_paths)) ledgers = std::move(again);
    }
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace qb::tracecmd::push
