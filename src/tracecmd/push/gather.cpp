#include "tracecmd/push/gather.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "tracecmd/push/hookless.h"
#include "tracecmd/push/replacement_scan.h"

namespace qb::tracecmd::push {

namespace git = trace::git;
using trace::state::CommitRecord;

Ledgers LoadLedgers(const trace::state::Store& store, const base::Logger& log) {
  Ledgers out;
  auto all = store.LoadAllAILineHistories();
  if (!all) {
    log.Debug("could not load AI line attributions", {{"error", all.error()}});
    return out;
  }
  for (auto& a : *all) {
    std::string sid = a.session_id;
    out.emplace(std::move(sid), std::move(a));
  }
  return out;
}

namespace {

base::Result<std::vector<git::BranchCommit>> PushedCommits(git::Client& client,
                                                           const std::string& root,
                                                           const PushScope& scope,
                                                           const std::string& filter) {
  if (scope.refs) return client.RangeCommits(root, *scope.refs, filter);
  return client.BranchCommits(root, filter);
}

}  // namespace

std::vector<CommitRecord> RecordRebasedCommits(git::Client& client,
                                               const trace::state::Store& store,
                                               const std::string& root,
                                               std::vector<CommitRecord> records,
                                               const SessionRecords& sessions,
                                               const base::Logger& log, const PushScope& scope) {
  if (sessions.empty()) return records;
  auto branch = PushedCommits(client, root, scope, std::string(trace::state::kTrailerKey));
  if (!branch) {
    log.Debug("could not enumerate branch commits, skipping rebased commit recovery",
              {{"error", branch.error()}});
    return records;
  }
  std::set<std::string> known;
  for (const auto& r : records) known.insert(r.sha);
  int64_t previous = 0;
  bool have_previous = false;
  // BranchCommits lists newest first; the walk goes oldest first so the
  // restored timestamps rise in branch order.
  for (auto it = branch->rbegin(); it != branch->rend(); ++it) {
    const git::BranchCommit& c = *it;
    if (known.count(c.sha) || c.parents > 1) continue;
    std::vector<std::string> ids;
    for (auto& id : trace::state::ParseSessionIDsFromTrailer(c.message))
      if (sessions.count(id)) ids.push_back(id);
    if (ids.empty()) continue;
    int64_t at = c.committed_at;
    if (have_previous && at <= previous) at = previous + 1;
    CommitRecord rec{
        .sha = c.sha,
        .message = c.message,
        .session_ids = ids,
        .timestamp = trace::state::FormatTimestamp(base::TimePoint(std::chrono::seconds(at)))};
    if (auto st = store.SaveCommitRecord(rec); !st) {
      log.Debug("could not save rebased commit record", {{"sha", c.sha}, {"error", st.error()}});
      continue;
    }
    // Only a commit that got its record sets the time the next must pass.
    previous = at;
    have_previous = true;
    std::string joined_ids;
    for (const auto& id : ids) joined_ids += (joined_ids.empty() ? "" : ",") + id;
    log.Debug("recorded rebased commit from its trailer",
              {{"sha", c.sha}, {"session_ids", joined_ids}});
    known.insert(c.sha);
    records.push_back(std::move(rec));
  }
  return records;
}

std::vector<CommitRecord> FilterCurrentBranchCommits(git::Client& client, const std::string& root,
                                                     const std::vector<CommitRecord>& records,
                                                     const base::Logger& log,
                                                     const PushScope& scope,
                                                     std::set<std::string>* merges) {
  // One listing of the branch gives each commit's parents too: asking git
  // about every record on its own cost a process per pushed commit.
  auto branch = PushedCommits(client, root, scope, "");
  if (!branch) {
    log.Debug("could not enumerate branch commits, skipping orphan filter",
              {{"error", branch.error()}});
    return records;
  }
  std::map<std::string, int64_t> parents;
  // The listing comes newest first, so a commit's place in it is its age:
  // the records go oldest first by it (commits of one second, as a rebase
  // makes them, would otherwise come in the order of their names).
  std::map<std::string, size_t> age;
  for (const git::BranchCommit& c : *branch) {
    parents.emplace(c.sha, c.parents);
    age.emplace(c.sha, age.size());
  }
  std::vector<CommitRecord> out;
  for (const auto& r : records) {
    auto it = parents.find(r.sha);
    if (it == parents.end()) {
      log.Debug("dropping orphan commit record (not in branch)", {{"sha", r.sha}});
      continue;
    }
    // A merge counts by the lines it adds beyond its parents, which only a
    // session named for them makes worth a look.
    if (it->second > 1) {
      if (r.AllSessionIDs().empty()) {
        log.Debug("dropping merge commit record", {{"sha", r.sha}});
        continue;
      }
      if (merges) merges->insert(r.sha);
    }
    out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [&](const CommitRecord& a, const CommitRecord& b) {
    return age.at(a.sha) > age.at(b.sha);
  });
  return out;
}

void ReopenUnconfirmed(git::Client& client, const trace::state::Store& store,
                       const std::string& root, const PushScope& scope,
                       std::vector<CommitRecord>& records, const base::Logger& log) {
  std::vector<std::string> waiting;
  for (const auto& r : records)
    if (r.tracked && !r.pushed_to.empty() && !r.AllSessionIDs().empty()) waiting.push_back(r.sha);
  if (waiting.empty()) return;
  auto held = client.RemoteReachable(root, waiting);
  if (!held) {
    log.Debug("could not tell which commits the remote holds", {{"error", held.error()}});
    return;
  }
  // What the remote holds of the refs this push sends, as git told it.
  std::set<std::string> known;  // the refs with a commit at the remote
  std::vector<std::string> remote_tips;
  for (const PushedRef& p : scope.pushed) {
    if (p.remote_sha.empty()) continue;
    remote_tips.push_back(p.remote_sha);
    if (!scope.remote.empty()) known.insert(PushTargetName(scope.remote, p.remote_ref));
  }
  if (!remote_tips.empty()) {
    auto at_remote = client.ReachableFrom(root, waiting, remote_tips);
    if (!at_remote) {
      log.Debug("could not tell which commits the remote holds", {{"error", at_remote.error()}});
      return;
    }
    held->insert(at_remote->begin(), at_remote->end());
  }
  for (auto& r : records) {
    if (!r.tracked || r.pushed_to.empty() || r.AllSessionIDs().empty()) continue;
    if (held->count(r.sha)) {
      // The push went through: nothing needs to confirm it again.
      CommitRecord confirmed = r;
      confirmed.pushed_to.clear();
      if (auto st = store.SaveCommitRecord(confirmed); !st)
        log.Debug("could not save commit record", {{"sha", r.sha}, {"error", st.error()}});
      r.pushed_to.clear();
      continue;
    }
    bool refused = std::any_of(r.pushed_to.begin(), r.pushed_to.end(),
                               [&](const std::string& t) { return known.count(t) > 0; });
    if (!refused) continue;
    log.Debug("handled commit that the remote's copy of its pushed ref lacks, gathered again",
              {{"sha", r.sha}});
    r.tracked = false;
  }
}

void NamePushTargets(git::Client& client, const std::string& root, const PushScope& scope,
                     std::vector<CommitRecord>& records, const base::Logger& log) {
  if (scope.remote.empty()) return;
  std::vector<std::string> shas;
  for (auto& r : records)
    if (!r.tracked && !r.AllSessionIDs().empty()) {
      r.pushed_to.clear();
      shas.push_back(r.sha);
    }
  if (shas.empty()) return;
  // A git process per pushed commit: a push of very many refs at once (a
  // mirror, every tag) names none, and its commits count as pushed.
  constexpr size_t kMaxTips = 64;
  std::map<std::string, std::vector<std::string>> refs_of;  // local commit → remote refs
  for (const PushedRef& p : scope.pushed)
    if (!p.local_sha.empty()) refs_of[p.local_sha].push_back(p.remote_ref);
  if (refs_of.size() > kMaxTips) {
    log.Debug("too many pushed refs to note for confirmation", {{"refs", scope.pushed.size()}});
    return;
  }
  for (const auto& [tip, remote_refs] : refs_of) {
    auto reached = client.ReachableFrom(root, shas, {tip});
    if (!reached) {
      log.Debug("could not tell which commits a pushed ref holds",
                {{"tip", tip}, {"error", reached.error()}});
      continue;
    }
    for (const std::string& ref : remote_refs) {
      std::string name = PushTargetName(scope.remote, ref);
      for (auto& r : records)
        if (!r.tracked && reached->count(r.sha) &&
            std::find(r.pushed_to.begin(), r.pushed_to.end(), name) == r.pushed_to.end())
          r.pushed_to.push_back(name);
    }
  }
}

std::vector<CommitRecord> UnstoredPushedCommits(git::Client& client, const std::string& root,
                                                const std::vector<CommitRecord>& records,
                                                const std::vector<CommitRecord>& branch,
                                                const base::Logger& log) {
  std::set<std::string> in_branch;
  for (const auto& r : branch) in_branch.insert(r.sha);
  std::vector<std::string> unstored;
  for (const auto& r : records)
    if (!r.tracked && !r.AllSessionIDs().empty() && !in_branch.count(r.sha))
      unstored.push_back(r.sha);
  if (unstored.empty()) return {};
  auto held = client.RemoteReachable(root, unstored);
  if (!held) {
    log.Debug("could not tell which commits the remote holds", {{"error", held.error()}});
    return {};
  }
  std::vector<CommitRecord> out;
  for (const auto& r : records) {
    if (!held->count(r.sha) || in_branch.count(r.sha) || r.tracked) continue;
    log.Debug("pushed commit whose sessions were never stored, gathered again", {{"sha", r.sha}});
    out.push_back(r);
  }
  return out;
}

std::map<std::string, std::string> SessionTips(git::Client& client, const std::string& root,
                                               const CommitGroups& groups, const PushScope& scope,
                                               const base::Logger& log) {
  std::map<std::string, std::string> out;
  if (!scope.refs || scope.refs->tips.empty()) return out;
  std::map<std::string, std::vector<std::string>> own;  // session → its own commits
  std::vector<std::string> all;
  for (const auto& [sid, records] : groups)
    for (const auto& r : records)
      if (std::find(r.session_ids.begin(), r.session_ids.end(), sid) != r.session_ids.end()) {
        own[sid].push_back(r.sha);
        all.push_back(r.sha);
      }
  if (all.empty()) return out;
  std::map<std::string, size_t> best;  // session → own commits its tip reaches
  for (const std::string& tip : scope.refs->tips) {
    auto reached = client.ReachableFrom(root, all, {tip});
    if (!reached) {
      log.Debug("could not tell which commits a pushed ref holds",
                {{"tip", tip}, {"error", reached.error()}});
      continue;
    }
    for (const auto& [sid, shas] : own) {
      size_t n = 0;
      for (const auto& sha : shas) n += reached->count(sha);
      auto& b = best[sid];
      if (n > b) {
        b = n;
        out[sid] = tip;
      }
    }
  }
  // A session none of whose commits the pushed refs hold (one an earlier
  // push sent): its lines as its newest commit left them.
  for (const auto& [sid, shas] : own)
    if (!out.count(sid)) out[sid] = shas.back();
  return out;
}

void MarkScanned(const trace::state::Store& store, const std::vector<CommitRecord>& records,
                 const base::Logger& log) {
  for (const auto& r : records) {
    if (r.tracked || !r.session_ids.empty() || !r.joined.empty()) continue;
    CommitRecord marked = r;
    marked.tracked = true;
    if (auto st = store.SaveCommitRecord(marked); !st)
      log.Debug("could not mark commit record as tracked", {{"sha", r.sha}, {"error", st.error()}});
  }
}

CommitGroups SessionCommitGroups(const std::vector<CommitRecord>& ai_records,
                                 const SessionRecords& sessions, bool allow_empty) {
  CommitGroups groups;
  std::set<std::string> named;
  for (const auto& r : ai_records) {
    for (const auto& sid : r.AllSessionIDs()) groups[sid].push_back(r);
    for (const auto& sid : r.session_ids) named.insert(sid);
  }
  // A session met only through the lines others replaced is attested with
  // its own commits, not on its own.
  std::erase_if(groups, [&](const auto& g) { return !named.count(g.first); });
  for (auto& [_, list] : groups)
    std::stable_sort(list.begin(), list.end(), [](const CommitRecord& a, const CommitRecord& b) {
      return a.timestamp < b.timestamp;
    });
  if (ai_records.empty() && allow_empty)
    for (const auto& [sid, rec] : sessions)
      if (rec.active) groups.try_emplace(sid);
  return groups;
}

base::Result<GatheredSessions> GatherPushSessions(const trace::state::Store& store,
                                                  const std::string& root, const std::string& mode,
                                                  bool allow_empty, const base::Logger& log,
                                                  const PushScope& pushed_scope) {
  auto all = store.LoadAllCommitRecords();
  if (!all) return base::Fail(base::Wrap("load commit records", all.error()));
  log.Debug("loaded commit records", {{"commit_count", all->size()}});
  // A pushed annotated tag covers the commit it names.
  const PushScope scope = PeelPushScope(root, pushed_scope);
  std::unique_ptr<git::Client> client = git::NewGitClient();
  SessionRecords sessions;
  if (auto s = store.LoadAllSessionRecords(); s)
    sessions = std::move(*s);
  else
    log.Debug("could not load session records", {{"error", s.error()}});

  std::vector<CommitRecord> records =
      RecordRebasedCommits(*client, store, root, std::move(*all), sessions, log, scope);
  records = RecordHooklessCommits(*client, store, root, std::move(records), log, scope);
  std::set<std::string> merges;
  std::vector<CommitRecord> branch =
      FilterCurrentBranchCommits(*client, root, records, log, scope, &merges);
  Ledgers ledgers = LoadLedgers(store, log);
  // One cache for the scan and the evidence: both read every pushed
  // commit's lines.
  LineCache cache(*client, root, log);
  cache.SetMerges(std::move(merges));
  ReplacementScanResult scan = ScanReplacements(cache, store, branch, ledgers, log);
  // Marked by a push that git then did not complete: attested again.
  if (scope.remote_confirms) ReopenUnconfirmed(*client, store, root, scope, branch, log);
  for (auto& r : UnstoredPushedCommits(*client, root, records, branch, log))
    branch.push_back(std::move(r));

  GatheredSessions out;
  // A commit whose lines could not be read this time and that names no
  // session itself is read again by the next push, so it is not marked.
  for (const auto& r : branch)
    if (!(scan.unread.count(r.sha) && r.session_ids.empty())) out.to_mark.push_back(r);

  std::vector<CommitRecord> ai;
  bool any_new = false;
  for (const auto& r : branch) {
    if (r.AllSessionIDs().empty()) continue;
    ai.push_back(r);
    if (!r.tracked && (!scan.unread.count(r.sha) || !r.session_ids.empty())) any_new = true;
  }
  if (ai.empty() && !allow_empty) {
    log.Debug("no AI-assisted commits");
    MarkScanned(store, out.to_mark, log);
    return GatheredSessions{};
  }
  if (!any_new && scan.replaced.empty() && !allow_empty) {
    log.Debug("all AI-assisted commits already recorded", {{"ai_commit_count", ai.size()}});
    MarkScanned(store, out.to_mark, log);
    return GatheredSessions{.to_mark = std::move(ai)};
  }
  CommitGroups groups = SessionCommitGroups(ai, sessions, allow_empty);
  if (!allow_empty) {
    // A session all of whose commits are handled was stored before: only
    // new commits of its own or lines of it that others replaced send it
    // again (the base may not hold every handled commit).
    std::set<std::string> fresh = scan.replaced;
    for (const auto& r : ai)
      if (!r.tracked) fresh.insert(r.session_ids.begin(), r.session_ids.end());
    std::erase_if(groups, [&](const auto& g) { return !fresh.count(g.first); });
  }
  if (groups.empty()) {
    log.Debug("no AI coding sessions to record");
    return GatheredSessions{.to_mark = std::move(ai)};
  }
  log.Debug("grouped commits by session", {{"session_count", groups.size()}});
  NamePushTargets(*client, root, scope, out.to_mark, log);
  out.evidence = BuildSessionEvidence(store, cache, groups, sessions, ledgers, mode, log,
                                      SessionTips(*client, root, groups, scope, log));
  if (out.evidence.empty()) log.Debug("no session evidence could be generated");
  return out;
}

}  // namespace qb::tracecmd::push
