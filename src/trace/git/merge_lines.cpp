#include "trace/git/merge_lines.h"

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/gotext.h"
#include "trace/git/parse.h"
#include "trace/git/run.h"

namespace qb::trace::git {

namespace {

// The lines of a file's content, without line feeds (a carriage return
// before one stays), as a diff of the commit shows them.
std::vector<std::string_view> LinesOf(std::string_view content) {
  std::vector<std::string_view> out;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    out.push_back(content.substr(0, nl));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return out;
}

using Counts = std::map<std::string_view, size_t>;

Counts CountsOf(const std::vector<std::string_view>& lines) {
  Counts out;
  for (std::string_view l : lines) ++out[l];
  return out;
}

bool Take(Counts& counts, std::string_view line) {
  auto it = counts.find(line);
  if (it == counts.end() || it->second == 0) return false;
  --it->second;
  return true;
}

bool IsObjectName(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The versions of `paths` at each parent, one batch a parent.
base::Result<std::vector<FileContents>> ParentVersions(Client& client, const std::string& dir,
                                                       const std::vector<std::string>& parents,
                                                       const std::vector<std::string>& paths) {
  std::vector<FileContents> out;
  for (const std::string& p : parents) {
    auto at = client.FilesAt(dir, p, paths);
    if (!at) return base::Fail(base::Wrap("read the files of " + p, at.error()));
    out.push_back(std::move(*at));
  }
  return out;
}

std::vector<FileLines> NewLines(const std::vector<std::string>& paths,
                                const std::map<std::string, std::string>& results,
                                const std::vector<FileContents>& parents) {
  std::vector<FileLines> out;
  for (const std::string& path : paths) {
    auto r = results.find(path);
    if (r == results.end()) continue;  // deleted by the merge: nothing added
    std::vector<std::optional<std::string>> versions;
    for (const FileContents& p : parents) {
      auto it = p.find(path);
      versions.push_back(it == p.end() ? std::nullopt : it->second);
    }
    FileLines f = LinesNewToMerge(path, r->second, versions);
    if (!f.added.empty() || !f.removed.empty()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

FileLines LinesNewToMerge(std::string path, std::string_view result,
                          const std::vector<std::optional<std::string>>& parents) {
  FileLines out{.path = std::move(path)};
  for (const auto& p : parents)
    if (p && *p == result) return out;
  std::vector<std::string_view> lines = LinesOf(result);
  std::vector<Counts> held;
  for (const auto& p : parents) held.push_back(p ? CountsOf(LinesOf(*p)) : Counts{});
  // A line is the merge's own when no parent has it left: each parent
  // gives up one copy for each copy the result holds.
  for (std::string_view l : lines) {
    bool in_some = false;
    for (Counts& c : held) in_some = Take(c, l) || in_some;
    if (!in_some) out.added.emplace_back(l);
  }
  // Dropped: what every parent still holds after the result took its copies.
  if (!held.empty() && parents.front()) {
    for (std::string_view l : LinesOf(*parents.front())) {
      bool everywhere = true;
      for (Counts& c : held) everywhere = Take(c, l) && everywhere;
      if (everywhere) out.removed.emplace_back(l);
    }
  }
  return out;
}

base::Result<std::vector<std::string>> ParseParentList(std::string_view text) {
  std::vector<std::string> fields = SplitFields(text);
  if (fields.empty() || !IsObjectName(fields[0])) return base::Fail("no commit");
  std::vector<std::string> out;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (!IsObjectName(fields[i])) return base::Fail("bad object name " + base::Quote(fields[i]));
    out.push_back(std::move(fields[i]));
  }
  return out;
}

std::vector<std::string> ParseMergeHeads(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& line : SplitLines(text))
    if (std::string id = TrimSpace(line); IsObjectName(id)) out.push_back(std::move(id));
  return out;
}

base::Result<std::vector<std::string>> CommitParents(const std::string& dir,
                                                     const std::string& sha) {
  if (auto c = CheckRevision(sha); !c) return base::Fail(c.error());
  auto ans = GitRawOutput(dir, {"rev-list", "--no-walk", "--parents", "-1", sha});
  if (!ans) return base::Fail(base::Wrap("list the parents of " + sha, ans.error()));
  auto parents = ParseParentList(*ans);
  if (!parents) return base::Fail(base::Wrap("list the parents of " + sha, parents.error()));
  return parents;
}

base::Result<std::vector<FileLines>> MergeCommitLines(Client& client, const std::string& dir,
                                                      const std::string& sha) {
  auto parents = TRY(CommitParents(dir, sha));
  // Only a file that differs from every parent can hold lines of the
  // merge's own: git's combined listing names just those, where the
  // change against the first parent would name the whole merged branch.
  auto listed = GitRawOutput(
      dir, {"diff-tree", "-c", "-r", "--no-commit-id", "--name-only", "-z", "--no-ext-diff", sha});
  if (!listed) return base::Fail(base::Wrap("list the files of merge " + sha, listed.error()));
  std::vector<std::string> paths;
  for (std::string& p : SplitNul(*listed))
    if (!p.empty()) paths.push_back(std::move(p));
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.empty()) return std::vector<FileLines>{};
  auto at = client.FilesAt(dir, sha, paths);
  if (!at) return base::Fail(base::Wrap("read the files of " + sha, at.error()));
  std::map<std::string, std::string> results;
  for (auto& [p, content] : *at)
    if (content) results.emplace(p, std::move(*content));
  return NewLines(paths, results, TRY(ParentVersions(client, dir, parents, paths)));
}

base::Result<std::vector<FileLines>> StagedMergeLines(Client& client, const std::string& dir,
                                                      const std::vector<std::string>& staged,
                                                      const std::vector<std::string>& merge_heads) {
  std::vector<std::string> paths = staged;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.empty()) return std::vector<FileLines>{};
  std::vector<std::string> parents = {"HEAD"};
  parents.insert(parents.end(), merge_heads.begin(), merge_heads.end());
  std::map<std::string, std::string> results;
  for (const std::string& p : paths)
    if (auto content = client.IndexFile(dir, p)) results.emplace(p, std::move(*content));
  return NewLines(paths, results, TRY(ParentVersions(client, dir, parents, paths)));
}

std::vector<std::string> MergeHeads(const std::string& git_dir) {
  auto text = base::ReadFile(git_dir + "/MERGE_HEAD");
  if (!text) return {};
  return ParseMergeHeads(*text);
}

}  // namespace qb::trace::git
