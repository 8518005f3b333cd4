/*
 * Finds the sessions whose lines, settled by commits outside HEAD's history, come back in the
 * staged change. Settled lines are gathered from the session ledgers into one group per session,
 * commit and file, and groups whose commit HEAD reaches are dropped. For each file the staged
 * additions form one shared pool of line fingerprints, and the groups draw from it in turn, latest
 * written first. A group that succeeds shrinks the pool for those after it, so the sort has to
 * come before the matching.
 */
#include "tracecmd/hooks/recommitted.h"

#include <algorithm>
#include <map>
#include <set>

#include "trace/attribution/edit.h"
#include "trace/state/fsio.h"

namespace qb::tracecmd::hooks {

namespace fs = std::filesystem;
using trace::state::AILineAttribution;
using trace::state::LineCounts;

namespace {

// The lines one commit settled of one session's file.
struct SettledFile {
  std::string session_id, commit, file, at;  // `at`: when the session wrote them
  std::vector<std::string> lines;
};

// Appends to `out`, one element per commit and file; a ledger that cannot be read adds nothing.
void SettledLines(const trace::state::Store& store, const std::string& sid,
                  const std::set<std::string>& files, std::vector<SettledFile>& out) {
  auto text = trace::state::ReadNoFollow(store.LedgerPath(sid));
  if (!text) return;
  // Holds indexes, not pointers, because `out` may reallocate as it grows.
  std::map<std::pair<std::string, std::string>, size_t> at;  // (commit, file) → index
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only a commit's entries name one; most lines are edits.
    if (line.find("\"consumed_by\"") == std::string_view::npos) continue;
    // The text search above is only a cheap filter; the decoded entry decides.
    auto e = trace::state::DecodeLedgerEntry(line);
    if (!e || e->consumed_by.empty() || !files.count(e->file)) continue;
    auto [it, fresh] = at.try_emplace({e->consumed_by, e->file}, out.size());
    if (fresh) out.push_back({.session_id = sid, .commit = e->consumed_by, .file = e->file});
    SettledFile& f = out[it->second];
    f.at = std::max(f.at, e->recorded_at);
    for (auto& fp : e->settled.AddedTexts()) f.lines.push_back(std::move(fp));
  }
}

}  // namespace

bool TakesUpAgain(const std::vector<std::string>& settled, LineCounts& left) {
  const std::string blank = trace::attribution::Fingerprint("");
  // Matching works on a copy, so a commit that falls short leaves `left` untouched for the next
  // one.
  LineCounts rest = left.Clone();
  size_t wanted = 0, matched = 0;
  for (const auto& fp : settled) {
    if (fp == blank) continue;
    ++wanted;
    if (rest.Take(fp)) ++matched;
  }
  // With 5 lines wanted, 2 matches fail (4 < 5) and 3 pass. The zero test catches a commit of only
  // blank lines, where 0 < 0 would let it through.
  if (matched == 0 || matched * 2 < wanted) return false;
  left = std::move(rest);
  return true;
}

std::vector<std::string> RecommittedSessions(trace::git::Client& client,
                                             const trace::state::Store& store, const fs::path& root,
                                             const std::vector<AILineAttribution>& ledgers,
                                             const std::vector<std::string>& staged,
                                             const base::Logger& log) {
  const std::set<std::string> files(staged.begin(), staged.end());
  std::vector<SettledFile> settled;
  for (const AILineAttribution& l : ledgers) {
    bool wrote = false;
    for (const auto& [path, _] : l.written) wrote = wrote || files.count(path);
    if (wrote) SettledLines(store, l.session_id, files, settled);
  }
  if (settled.empty()) return {};
  std::set<std::string> commits;
  for (const auto& f : settled) commits.insert(f.commit);
  const std::string dir = root.string();
  std::set<std::string> reached;
  // Without a HEAD commit nothing is reached, and every settled group stays in play.
  if (auto head = trace::git::HeadCommitSHA(client, dir)) {
    auto r = client.ReachableFrom(dir, {commits.begin(), commits.end()}, {*head});
    // When reachability is unknown, no session is named.
    if (!r) return {};
    reached = std::move(*r);
  }
  std::erase_if(settled, [&](const SettledFile& f) { return reached.count(f.commit) > 0; });
  // The lines the staged change adds per file: the index's beyond HEAD's,
  // read only for files such a commit settled.
  std::map<std::string, LineCounts> left;
  auto added_of = [&](const std::string& path) -> LineCounts& {
    auto it = left.find(path);
    if (it != left.end()) return it->second;
    // The entry is made before the index is read, so a failed read is remembered as no added
    // lines. References into a std::map stay valid as more files are added.
    LineCounts& out = left[path];
    auto index = client.IndexFile(dir, path);
    if (!index) return out;
    LineCounts before;
    if (auto head = client.FileAt(dir, "HEAD", path); head && *head)
      for (auto& fp : trace::attribution::FingerprintLines(**head)) before.Add(fp);
    // Counts matter: a line that HEAD has once and the index three times is added twice.
    for (auto& fp : trace::attribution::FingerprintLines(*index))
      if (!before.Take(fp)) out.Add(fp);
    // Lines a session has open are that session's: they were written anew,
    // not taken up again from a commit that left the history.
    for (const AILineAttribution& l : ledgers) {
      auto open = l.open.find(path);
      if (open == l.open.end()) continue;
      for (const auto& fp : open->second.added.Missing(nullptr)) out.Take(fp);
    }
    return out;
  };
  // Each added line goes to one session: the one that wrote it last.
  std::stable_sort(settled.begin(), settled.end(), [](const SettledFile& a, const SettledFile& b) {
    // Equal times fall back to the session ID, so the result does not hang on ledger order.
    return a.at != b.at ? a.at > b.at : a.session_id < b.session_id;
  });
  std::set<std::string> holds;
  // One successful group is enough to name its session.
  for (const SettledFile& f : settled)
    if (TakesUpAgain(f.lines, added_of(f.file))) holds.insert(f.session_id);
  std::vector<std::string> out(holds.begin(), holds.end());
  if (!out.empty()) {
    std::string joined;
    for (const auto& id : out) joined += (joined.empty() ? "" : ",") + id;
    log.Debug("staged change commits again lines settled by commits HEAD does not reach",
              {{"session_ids", joined}});
  }
  return out;
}

}  // namespace qb::tracecmd::hooks
