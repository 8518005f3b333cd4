// The content hash of every file git would see in a work tree, with a
// stat cache so that unchanged files are not read again.
//
//   auto snap = TRY(SnapshotWorktreeCached(root, store_cache));
//   if (snap.cache != store_cache) save(snap.cache);
// or, without a map of either (as a hook over a big tree does):
//   auto listing = TRY(ListWorktreeCached(root, *ReadCompactHashCache(cache_text)));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text_arena.h"
#include "trace/git/records.h"

namespace qb::trace::git {

struct WorktreeSnapshot {
  std::map<std::string, std::string> hashes;  // path → hex SHA-256
  HashCache cache;                            // the files seen, not recent
};

// Regular files only: symbolic links are left out. A missing root gives an
// empty snapshot; entries that cannot be read are left out. A root that exists but cannot be read
// fails: a permission problem must never look like every file deleted.
base::Result<WorktreeSnapshot> SnapshotWorktreeCached(const std::string& root,
                                                      const HashCache& cache);

// A tree of at least this many files (counting the cache's) is walked on
// several threads, up to the processors the process may use.
inline constexpr size_t kParallelWalkFrom = 1024;

// The same snapshot as one sorted list, with the symbolic links as well:
// every file with its hash, the ones too recent for the cache with `cached`
// unset; a link (`link` set) hashed as its target's text, the content git
// stores for it, and never followed. `cache` must be in ascending
// path order, and its texts must outlive the listing (unchanged files keep
// views of their old hashes); the listing's own texts are in its arena.
struct WorktreeListing {
  std::vector<CachedHashView> files;
  base::TextArena arena;
};
base::Result<WorktreeListing> ListWorktreeCached(const std::string& root,
                                                 const std::vector<CachedHashView>& cache);
// The same listing, with the cache read by `read_cache` on the calling
// thread while the walk's threads list and stat the first folders (a big
// tree's cache takes a millisecond or more to read); `read_cache` is called
// once whatever the outcome, and its answer must outlive the listing.
// `expected` is the number of entries the cache is thought to hold (from
// its size), which decides, with the files listed, whether threads start.
base::Result<WorktreeListing> ListWorktreeCached(
    const std::string& root, size_t expected,
    const std::function<const std::vector<CachedHashView>&()>& read_cache);

}  // namespace qb::trace::git
