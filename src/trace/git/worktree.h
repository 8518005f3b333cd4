// The content hash of every file git would see in a work tree, with a
// stat cache so that unchanged files are not read again.
//
//   auto snap = TRY(SnapshotWorktreeCached(root, store_cache));
//   if (snap.cache != store_cache) save(snap.cache);
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "trace/git/records.h"

namespace qb::trace::git {

struct WorktreeSnapshot {
  std::map<std::string, std::string> hashes;  // path → hex SHA-256
  HashCache cache;                            // the files seen, not recent
};

// A missing root gives an empty snapshot; entries that cannot be read are
// left out. A root that exists but cannot be read fails: a permission
// problem must never look like every file deleted.
base::Result<WorktreeSnapshot> SnapshotWorktreeCached(const std::string& root,
                                                      const HashCache& cache);

}  // namespace qb::trace::git
