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

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_arena.h"
#include "trace/git/records.h"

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
// What git keeps of a file's stat data at the time it was staged (times,
// inode and size truncated to 32 bits, as the index holds them), with the
// flags that tell git not to look at the file.
struct IndexStat {
  uint32_t change_sec = 0, change_nsec = 0;
  uint32_t mod_sec = 0, mod_nsec = 0;
  uint32_t inode = 0;
  uint32_t size = 0;
  bool unwatched = false;  // assumed unchanged, or outside a sparse checkout
  bool intent = false;     // added with --intent-to-add: no content staged yet
};
struct StagedListing {
  std::vector<std::pair<std::string_view, std::string_view>> files;  // path, blob id
  base::TextArena arena;
  // Beside `files` when the index file itself was read; empty when git or
  // the library listed the entries.
  std::vector<IndexStat> stats;
  int64_t written_sec = 0;  // the index file's modification time
};
std::optional<StagedListing> ParseStagedIndexListing(std::string_view bytes,
                                                     StagedKinds kinds = StagedKinds::kFiles);
// The entries of a path → blob id map as such a list.
StagedListing StagedListingOf(const std::map<std::string, std::string>& entries);

// The paths of a work tree's listing (`files`, ascending, from the top
// `root`) that `git diff-files` reports as differing from the index read
// with its stat data (`staged`, whose `stats` are filled): a file whose
// stat data do not match what the index keeps, one added with
// --intent-to-add, or one git holds "racily clean" (staged in the second
// the index was written) whose content is not the staged blob. Files git
// is told not to look at, and those the index does not hold, are left out.
// Ascending.
std::vector<std::string> ChangedSinceStaged(const std::string& root, const StagedListing& staged,
                                            const std::vector<CachedHashView>& files);
// A table of content hash → blob id as views in ascending hash order (the
// store's table read in place: a map of it cost a shell call more than its
// use); FindBlobID gives the entry of `hash`, or none.
using BlobIDList = std::vector<std::pair<std::string_view, std::string_view>>;
const std::pair<std::string_view, std::string_view>* FindBlobID(const BlobIDList& ids,
                                                                std::string_view hash);
// The same, where `blob_ids` (the listing's content hash → blob id) decides
// a racily clean entry whose hash it holds without reading the file. Onto
// `*used` go the table's entries that decided and, for each racy entry read
// and found to be its staged blob, its content hash and blob (where the
// listing's hash is settled: `cached`, and the file read had its stat data),
// so that the next call reads it no more: views of the table, `files` and
// `staged`, in path order (content that several files hold, once each).
std::vector<std::string> ChangedSinceStaged(const std::string& root, const StagedListing& staged,
                                            const std::vector<CachedHashView>& files,
                                            const BlobIDList& blob_ids, BlobIDList* used);

// The names in the index of the repository whose work tree's top is
// `root` (its ".git" folder, or the folder a ".git" file names); an empty
// list when the repository has no index yet. None when the repository is
// not found there plainly or its index is not of the plain forms.
std::optional<std::vector<std::string>> ReadIndexNames(const std::string& root);

}  // namespace qb::trace::git
