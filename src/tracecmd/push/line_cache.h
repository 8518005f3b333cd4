// The git answers one push needs again and again: each commit's changed
// lines, each blame, each commit's renames up to HEAD (or the tip set) and which paths are
// generated, read at most once per push so that sessions sharing commits
// and files do not repeat them, and read for many commits at once where
// the caller knows them ahead. Only successful reads are kept, except
// renames, whose failure is kept as "no renames".
//
//   LineCache cache(git, root, log);
//   cache.Prefetch(shas);                 // optional: one batch for all
//   if (const auto* files = cache.Commit(sha)) ...
//   auto lines = TRY(cache.Lines(sha));   // the same, with the failure
//   std::string now = cache.PathAtHead(sha, "src/old.cc");
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "trace/git/client.h"
#include "trace/git/records.h"

namespace qb::tracecmd::push {

class LineCache {
 public:
  LineCache(trace::git::Client& git, std::string root, const base::Logger& log)
      : git_(git), root_(std::move(root)), log_(log) {}

  // Reads the lines of the commits not held yet, and the renames up to HEAD
  // of `renames_of`, each batch in a few git processes. What a batch could
  // not read is read, and its failure told, by the calls below.
  void Prefetch(const std::vector<std::string>& shas,
                const std::vector<std::string>& renames_of = {});
  // The commit's file lines; null when they cannot be read (logged).
  const std::vector<trace::git::FileLines>* Commit(const std::string& sha);
  // The same for a caller that acts on the failure itself (not kept, so a
  // later call reads again).
  base::Result<const std::vector<trace::git::FileLines>*> Lines(const std::string& sha);
  // Reads the blames of `paths` at `rev` not held yet, as Prefetch does.
  void PrefetchBlames(const std::string& rev, const std::vector<std::string>& paths);
  // The blame of `path` at `rev`; null when it fails (logged).
  const std::vector<trace::git::BlameLine>* Blame(const std::string& rev, const std::string& path);
  // Where `path` of commit `sha` is at HEAD.
  std::string PathAtHead(const std::string& sha, const std::string& path);
  // `path` at HEAD as the last of `own` commits that touched it names it.
  std::string HeadPath(const std::vector<std::string>& own, const std::string& path);
  // The file lines of `sha` without the removed lines that the own commits
  // wrote themselves, for files more than one own commit touched.
  std::vector<trace::git::FileLines> WithoutOwnRemovals(
      const std::string& sha, const std::vector<trace::git::FileLines>& files,
      const std::set<std::string>& own, const std::map<std::string, int>& touched);

  // Whether `path` is a generated file, asked of git once per path; the
  // paths given to PrefetchGenerated are asked all at once.
  bool Generated(const std::string& path);
  void PrefetchGenerated(const std::vector<std::string>& paths);

  // The merge commits among those asked: their lines are the ones they add
  // beyond their parents, not their change against the first parent.
  void SetMerges(std::set<std::string> merges) { merges_ = std::move(merges); }
  bool IsMerge(const std::string& sha) const { return merges_.contains(sha); }

  // The commit the paths and blames "at HEAD" are read at (HEAD unless set):
  // the pushed ref's, which need not be the one checked out.
  void SetTip(std::string rev) { tip_ = std::move(rev); }
  const std::string& Tip() const { return tip_; }

  trace::git::Client& Git() { return git_; }
  const std::string& Root() const { return root_; }

 private:
  trace::git::Client& git_;
  std::string root_;
  const base::Logger& log_;
  std::map<std::string, std::vector<trace::git::FileLines>> commits_;
  std::set<std::string> merges_;
  std::map<std::pair<std::string, std::string>, std::vector<trace::git::BlameLine>> blames_;
  std::string tip_ = "HEAD";
  // (tip, commit) → the commit's renames up to the tip.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> renames_;
  std::optional<trace::git::PathTest> generated_test_;
  std::map<std::string, bool> generated_;
};

}  // namespace qb::tracecmd::push
