// The path names in a git index file, read without the repository library.
// Opening a repository through libgit2 first initialises its TLS and SSH
// layers (the system's CA bundle is parsed, libssh2 loaded), which cost a
// shell-call hook more than the whole work-tree snapshot that wanted the
// names. Only the plain forms are read: index versions 2 to 4 with SHA-1
// object names and optional extensions. Anything else (a split or sparse
// index, another object format, a file that does not parse) gives none,
// and the caller asks the library, which decides as it always has.
//
//   if (auto names = ReadIndexNames(root)) ... else ask libgit2
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_arena.h"

namespace qb::trace::git {

// The names of every entry (every stage and mode) of the index bytes, in
// file order, or none for a form this reader leaves to the library.
std::optional<std::vector<std::string>> ParseIndexNames(std::string_view bytes);

// Which staged entries a snapshot holds: regular files (modes 100644 and
// 100755), or those and the symbolic links (120000), whose blobs hold their
// targets' text: git shows a link's change as that one line.
enum class StagedKinds { kFiles, kFilesAndLinks };

// The stage-0 entries of the kinds asked for, path → blob id in lower-case
// hex, as `git ls-files --stage` lists them; none for a form left to git,
// or entries out of git's order.
std::optional<std::map<std::string, std::string>> ParseStagedIndexFile(
    std::string_view bytes, StagedKinds kinds = StagedKinds::kFiles);

// The same entries as a list in ascending path order, texts in its arena:
// a shell call snapshots every checkout's index, and a map of 10,000 paths
// cost more than reading them.
struct StagedListing {
  std::vector<std::pair<std::string_view, std::string_view>> files;  // path, blob id
  base::TextArena arena;
};
std::optional<StagedListing> ParseStagedIndexListing(std::string_view bytes,
                                                     StagedKinds kinds = StagedKinds::kFiles);
// The entries of a path → blob id map as such a list.
StagedListing StagedListingOf(const std::map<std::string, std::string>& entries);

// The names in the index of the repository whose work tree's top is
// `root` (its ".git" folder, or the folder a ".git" file names); an empty
// list when the repository has no index yet. None when the repository is
// not found there plainly or its index is not of the plain forms.
std::optional<std::vector<std::string>> ReadIndexNames(const std::string& root);

}  // namespace qb::trace::git
