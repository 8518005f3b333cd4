/*
 * Answers questions about commits, blames, renames and generated paths from maps that are filled
 * on first use or ahead of time in batches. The prefetch calls ask git only for keys not held yet,
 * and the single lookups fall back to git for whatever a batch left out. Path lookups build on
 * this: a path is followed from a commit to the tip through that commit's renames. Filtering
 * removed lines combines those paths with the blame of the commit's parent. Merges must be set
 * before any commit is read, since lines already held are not read again.
 */
#include "tracecmd/push/line_cache.h"

#include "trace/git/merge_lines.h"

namespace qb::tracecmd::push {

namespace git = trace::git;

// Merges are left out of the batch because their lines need a different reading, which `Lines`
// does one at a time.
void LineCache::Prefetch(const std::vector<std::string>& shas,
                         const std::vector<std::string>& renames_of) {
  std::vector<std::string> lines, renames;
  for (const auto& sha : shas)
    if (!commits_.count(sha) && !IsMerge(sha)) lines.push_back(sha);
  // The key holds the tip as well as the commit, so renames read for one tip are not reused after
  // the tip changes.
  for (const auto& sha : renames_of)
    if (!renames_.count({tip_, sha})) renames.push_back(sha);
  if (!lines.empty())
    for (auto& [sha, files] : git_.CommitLinesOf(root_, lines))
      commits_.emplace(sha, std::move(files));
  if (!renames.empty())
    for (auto& [sha, moved] : git_.RenamesSince(root_, renames, tip_))
      renames_.emplace(std::make_pair(tip_, sha), std::move(moved));
}

void LineCache::PrefetchBlames(const std::string& rev, const std::vector<std::string>& paths) {
  std::vector<std::string> unknown;
  for (const auto& p : paths)
    if (!blames_.count({rev, p})) unknown.push_back(p);
  if (unknown.empty()) return;
  for (auto& [path, lines] : git_.BlamesAt(root_, rev, unknown))
    blames_.emplace(std::make_pair(rev, path), std::move(lines));
}

bool LineCache::Generated(const std::string& path) {
  if (auto it = generated_.find(path); it != generated_.end()) return it->second;
  // The matcher is built on the first path not known yet and then kept, so later paths reuse it.
  if (!generated_test_) generated_test_ = git_.GeneratedMatcher(root_);
  bool is = (*generated_test_)(path);
  generated_.emplace(path, is);
  return is;
}

void LineCache::PrefetchGenerated(const std::vector<std::string>& paths) {
  std::vector<std::string> unknown;
  for (const auto& p : paths)
    if (!generated_.count(p)) unknown.push_back(p);
  if (unknown.empty()) return;
  for (auto& [path, is] : git_.GeneratedAmong(root_, unknown)) generated_.emplace(path, is);
}

base::Result<const std::vector<git::FileLines>*> LineCache::Lines(const std::string& sha) {
  if (auto it = commits_.find(sha); it != commits_.end()) return &it->second;
  auto got =
      TRY(IsMerge(sha) ? git::MergeCommitLines(git_, root_, sha) : git_.CommitLines(root_, sha));
  // The returned pointer stays valid while the cache lives: a std::map does not move its elements
  // on insertion, and nothing here erases them.
  return &commits_.emplace(sha, std::move(got)).first->second;
}

const std::vector<git::FileLines>* LineCache::Commit(const std::string& sha) {
  auto got = Lines(sha);
  if (!got) {
    log_.Debug("could not read the lines of a commit", {{"sha", sha}, {"error", got.error()}});
    return nullptr;
  }
  return *got;
}

const std::vector<git::BlameLine>* LineCache::Blame(const std::string& rev,
                                                    const std::string& path) {
  auto key = std::make_pair(rev, path);
  if (auto it = blames_.find(key); it != blames_.end()) return &it->second;
  auto got = git_.Blame(root_, rev, path);
  // A failed blame is not stored, so the next call for the same revision and path asks git again.
  if (!got) {
    log_.Debug("could not blame a file; its net numbers fall back to the sum of its commits",
               {{"rev", rev}, {"file", path}, {"error", got.error()}});
    return nullptr;
  }
  return &blames_.emplace(key, std::move(*got)).first->second;
}

std::string LineCache::PathAtHead(const std::string& sha, const std::string& path) {
  auto it = renames_.find({tip_, sha});
  if (it == renames_.end()) {
    auto got = git_.Renames(root_, sha, tip_);
    if (!got)
      log_.Debug("could not read the renames since a commit",
                 {{"sha", sha}, {"error", got.error()}});
    // A failure stores an empty map, so later calls for this commit and tip return their path
    // unchanged without asking git or logging again.
    it = renames_
             .emplace(std::make_pair(tip_, sha),
                      got ? std::move(*got) : std::map<std::string, std::string>{})
             .first;
  }
  auto moved = it->second.find(path);
  return moved == it->second.end() ? path : moved->second;
}

// Walks `own` from its end. With own = {A, B}, where only A touched a.cc and it was later renamed
// b.cc, B has no match, A has, and A's renames give b.cc. If no readable commit lists the path, it
// comes back unchanged.
std::string LineCache::HeadPath(const std::vector<std::string>& own, const std::string& path) {
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    const auto* files = Commit(*it);
    if (!files) continue;
    for (const auto& f : *files)
      if (f.path == path) return PathAtHead(*it, path);
  }
  return path;
}

// Works on a copy and changes only `removed`; the hunks still list every removed line. `touched`
// counts own commits per path, looked up by the path at the tip and, for a renamed file, by its
// old name too. A file below 2 on both counts is skipped, which saves a blame.
std::vector<git::FileLines> LineCache::WithoutOwnRemovals(
    const std::string& sha, const std::vector<git::FileLines>& files,
    const std::set<std::string>& own, const std::map<std::string, int>& touched) {
  auto count = [&](const std::string& p) {
    auto it = touched.find(p);
    return it == touched.end() ? 0 : it->second;
  };
  std::vector<git::FileLines> out = files;
  for (auto& f : out) {
    if (f.removed.empty()) continue;
    bool shared =
        count(PathAtHead(sha, f.path)) >= 2 || (!f.old_path.empty() && count(f.old_path) >= 2);
    if (!shared) continue;
    // Removed lines exist only in the parent, so the blame is taken there and under the name the
    // file had then. If it fails, all removed lines stay.
    const auto* blame = Blame(sha + "^", f.old_path.empty() ? f.path : f.old_path);
    if (!blame) continue;
    std::vector<std::string> kept;
    for (const auto& h : f.hunks) {
      for (size_t k = 0; k < h.removed.size(); k++) {
        // A hunk's removed line k sits at old line old_start + k, which is
        // blame index old_start + k - 1.
        int64_t idx = h.old_start + static_cast<int64_t>(k) - 1;
        if (idx >= 0 && idx < static_cast<int64_t>(blame->size()) &&
            own.count((*blame)[static_cast<size_t>(idx)].sha.str()))
          continue;
        kept.push_back(h.removed[k]);
      }
    }
    f.removed = std::move(kept);
  }
  return out;
}

}  // namespace qb::tracecmd::push
