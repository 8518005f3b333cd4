#include "tracecmd/push/replacement_scan.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "trace/attribution/edit.h"

namespace qb::tracecmd::push {

namespace {

namespace git = trace::git;
using trace::state::CommitRecord;
using trace::state::JoinedLines;

class Scan {
 public:
  Scan(LineCache& cache, std::vector<CommitRecord>& records, const Ledgers& ledgers,
       const base::Logger& log)
      : cache_(cache), git_(cache.Git()), root_(cache.Root()), records_(records), log_(log) {
    for (const auto& r : records_) by_sha_[r.sha] = &r;
    for (const auto& [_, ledger] : ledgers)
      for (const auto& [path, _ranges] : ledger.files) paths_.insert(path);
  }

  // The new `joined` of one record (none when no owner was found), filling
  // `replaced`.
  base::Result<std::optional<JoinedLines>> ReplacedSessions(const CommitRecord& r,
                                                            std::set<std::string>& replaced) {
    const std::vector<git::FileLines>* files = TRY(cache_.Lines(r.sha));
    const bool own = !r.session_ids.empty();
    std::optional<JoinedLines> joined;
    for (const auto& f : *files) {
      const std::string& parent_path = f.old_path.empty() ? f.path : f.old_path;
      if (!f.old_path.empty() && paths_.count(f.old_path)) paths_.insert(f.path);
      if (f.removed.empty()) continue;
      if (!TRY(HoldsSessionLines(parent_path))) continue;
      const std::vector<git::BlameLine>* blame = TRY(ParentBlame(r.sha, parent_path));
      for (const auto& h : f.hunks) {
        for (const std::string& owner :
             HunkOwners(h.old_start, h.removed, h.added, by_sha_, *blame, r.sha)) {
          replaced.insert(owner);
          if (own) continue;
          if (!joined) joined.emplace();
          auto& prints = (*joined)[owner][f.path];
          for (const auto& line : h.added) prints.push_back(trace::attribution::Fingerprint(line));
        }
      }
    }
    return joined;
  }

  // Whether the path holds session lines; a path outside the set loads the
  // pushed renames once, and a failure of that load answers every later
  // such question.
  base::Result<bool> HoldsSessionLines(const std::string& path) {
    if (paths_.count(path)) return true;
    if (!renames_loaded_) {
      renames_loaded_ = true;
      if (auto st = AddPushedRenames(); !st) rename_error_ = st.error();
    }
    if (rename_error_) return base::Fail(*rename_error_);
    return paths_.count(path) > 0;
  }

  base::Status AddPushedRenames() {
    std::vector<std::string> pushed;
    for (const auto& r : records_)
      if (r.tracked && !r.AllSessionIDs().empty()) pushed.push_back(r.sha);
    auto batched = git_.RenamesSince(root_, pushed, "HEAD");
    for (const auto& sha : pushed) {
      auto it = batched.find(sha);
      if (it == batched.end()) {
        auto renames = git_.Renames(root_, sha, "HEAD");
        if (!renames)
          return base::Fail(base::Wrapf(renames.error(), "read the renames since {}: {}", sha));
        it = batched.emplace(sha, std::move(*renames)).first;
      }
      for (const auto& [from, to] : it->second)
        if (paths_.count(from)) paths_.insert(to);
    }
    return base::Ok();
  }

 private:
  base::Result<const std::vector<git::BlameLine>*> ParentBlame(const std::string& sha,
                                                               const std::string& path) {
    auto key = std::make_pair(sha + "^", path);
    if (auto it = blames_.find(key); it != blames_.end()) return &it->second;
    auto got = TRY(git_.Blame(root_, key.first, path));
    return &blames_.emplace(key, std::move(got)).first->second;
  }

  LineCache& cache_;
  git::Client& git_;
  std::string root_;
  std::vector<CommitRecord>& records_;
  const base::Logger& log_;
  std::map<std::string, const CommitRecord*> by_sha_;
  std::set<std::string> paths_;
  bool renames_loaded_ = false;
  std::optional<base::Error> rename_error_;
  std::map<std::pair<std::string, std::string>, std::vector<git::BlameLine>> blames_;
};

}  // namespace

std::vector<std::string> HunkOwners(int64_t old_start, const std::vector<std::string>& removed,
                                    const std::vector<std::string>&,
                                    const std::map<std::string, const CommitRecord*>& by_sha,
                                    const std::vector<git::BlameLine>& parent_blame,
                                    const std::string& self_sha) {
  std::set<std::string> owners;
  const auto blamed_lines = static_cast<int64_t>(parent_blame.size());
  for (size_t i = 0; i < removed.size(); i++) {
    // Compared before the line is counted, so that no start overflows it.
    if (old_start > blamed_lines - static_cast<int64_t>(i)) break;
    int64_t line = old_start + static_cast<int64_t>(i);
    if (line < 1) continue;
    const std::string& blamed = parent_blame[static_cast<size_t>(line - 1)].sha.str();
    auto it = by_sha.find(blamed);
    if (it == by_sha.end() || !it->second || blamed == self_sha) continue;
    const CommitRecord& owner = *it->second;
    for (const auto& sid : owner.session_ids) owners.insert(sid);
    if (owner.joined.empty()) continue;
    const std::string print = trace::attribution::Fingerprint(removed[i]);
    for (const auto& [sid, files] : owner.joined) {
      if (owners.count(sid)) continue;
      for (const auto& [_, prints] : files) {
        if (std::find(prints.begin(), prints.end(), print) != prints.end()) {
          owners.insert(sid);
          break;
        }
      }
    }
  }
  return {owners.begin(), owners.end()};
}

ReplacementScanResult ScanReplacements(LineCache& cache, const trace::state::Store& store,
                                       std::vector<CommitRecord>& records, const Ledgers& ledgers,
                                       const base::Logger& log) {
  ReplacementScanResult out;
  Scan scan(cache, records, ledgers, log);
  std::vector<CommitRecord*> untracked;
  for (auto& r : records)
    if (!r.tracked) untracked.push_back(&r);
  std::stable_sort(
      untracked.begin(), untracked.end(),
      [](const CommitRecord* a, const CommitRecord* b) { return a->timestamp < b->timestamp; });
  std::vector<std::string> shas;
  for (const CommitRecord* r : untracked) shas.push_back(r->sha);
  cache.Prefetch(shas);
  std::set<std::string> changed;
  // Rounds, because a commit may join a session only through the `joined`
  // of an older commit that an earlier round has just filled.
  for (size_t round = 0; round <= untracked.size(); round++) {
    bool any = false;
    for (CommitRecord* r : untracked) {
      if (out.unread.count(r->sha)) continue;
      auto joined = scan.ReplacedSessions(*r, out.replaced);
      if (!joined) {
        log.Debug("could not read the lines of a commit; the next push reads it again",
                  {{"sha", r->sha}, {"error", joined.error()}});
        out.unread.insert(r->sha);
        continue;
      }
      if (!r->session_ids.empty()) continue;
      // A record that never joined differs from one that joined nothing
      // new only when something was found.
      JoinedLines now = joined->value_or(JoinedLines{});
      if (!*joined && r->joined.empty()) continue;
      if (now == r->joined) continue;
      r->joined = std::move(now);
      changed.insert(r->sha);
      any = true;
    }
    if (!any) break;
  }
  for (const auto& r : records) {
    if (!changed.count(r.sha)) continue;
    if (auto st = store.SaveCommitRecord(r); !st)
      log.Debug("could not save the sessions that a commit joined",
                {{"sha", r.sha}, {"error", st.error()}});
  }
  return out;
}

}  // namespace qb::tracecmd::push
