/*
 * Implements the item-by-item defaults of the batched operations by looping over the virtual
 * one-item calls, so a subclass that overrides nothing here still answers them. Nothing is kept
 * between calls. Two free functions follow: one finds the HEAD id, trying the repository's files
 * before the client, and the other sorts remote-tracking refs into bases and non-bases by name
 * alone.
 */
#include "trace/git/client.h"

#include <algorithm>

#include "trace/git/repo_files.h"

namespace qb::trace::git {

std::map<std::string, std::vector<FileLines>> Client::CommitLinesOf(
    const std::string& dir, const std::vector<std::string>& shas) {
  std::map<std::string, std::vector<FileLines>> out;
  for (const auto& sha : shas) {
    if (out.count(sha)) continue;
    // A failed read leaves no key, while a commit without lines keeps an empty vector, so callers
    // can tell the two apart. A repeated sha that failed is tried again.
    if (auto lines = CommitLines(dir, sha)) out.emplace(sha, std::move(*lines));
  }
  return out;
}

std::vector<std::string> Client::CommitPaths(const std::string& dir, const std::string& sha) {
  std::vector<std::string> paths;
  for (auto& f : CodeChangesForRange(dir, sha, sha).files) paths.push_back(std::move(f.path));
  return paths;
}

base::Result<StagedListing> Client::SnapshotIndexListing(const std::string& dir,
                                                         StagedKinds kinds) {
  return StagedListingOf(TRY(SnapshotIndexOf(dir, kinds)));
}

base::Result<HeadAndPaths> Client::CommitHeadWithPaths(const std::string& dir) {
  HeadAndPaths head{TRY(CommitHeadInfo(dir)), {}};
  // A root commit (0 parents) also gets its paths; with two or more parents they stay empty.
  if (head.info.parents.size() <= 1) head.paths = CommitPaths(dir, head.info.sha);
  return head;
}

std::map<std::string, std::map<std::string, std::string>> Client::RenamesSince(
    const std::string& dir, const std::vector<std::string>& froms, const std::string& to) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& from : froms) {
    if (out.count(from)) continue;
    if (auto renames = Renames(dir, from, to)) out.emplace(from, std::move(*renames));
  }
  return out;
}

std::map<std::string, bool> Client::GeneratedAmong(const std::string& dir,
                                                   const std::vector<std::string>& paths) {
  std::map<std::string, bool> out;
  // Built once and reused for the whole list.
  PathTest generated = GeneratedMatcher(dir);
  for (const auto& p : paths) out.emplace(p, generated(p));
  return out;
}

std::map<std::string, std::vector<BlameLine>> Client::BlamesAt(
    const std::string& dir, const std::string& rev, const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<BlameLine>> out;
  for (const auto& p : paths) {
    if (out.count(p)) continue;
    if (auto blame = Blame(dir, rev, p)) out.emplace(p, std::move(*blame));
  }
  return out;
}

base::Result<std::string> HeadCommitSHA(Client& client, const std::string& dir) {
  if (auto id = ReadHeadCommit(dir)) {
    // An empty id ends here as a failure; only a missing result falls through to the client.
    if (id->empty()) return base::Fail("HEAD names no commit yet");
    return std::move(*id);
  }
  auto head = TRY(client.CommitHeadInfo(dir));
  return std::move(head.sha);
}

bool IsBaseRemoteRef(std::string_view ref, const std::vector<std::string>& branches) {
  constexpr std::string_view kPrefix = "refs/remotes/";
  if (!ref.starts_with(kPrefix)) return false;
  std::string_view rest = ref.substr(kPrefix.size());
  size_t slash = rest.find('/');
  // Rejects "origin", "/main" and "origin/". Cutting at the first slash keeps "feature/x" whole in
  // "origin/feature/x".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return false;
  std::string_view name = rest.substr(slash + 1);
  if (name == "HEAD") return false;
  return std::find(branches.begin(), branches.end(), name) == branches.end();
}

}  // namespace qb::trace::git
