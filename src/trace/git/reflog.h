// Movements of HEAD around a shell command: where the reflog stood before
// it, what was appended after, and which paths each new commit touched.
//
//   git::ReflogPos pos = TRY(git::HeadReflogPos(dir));
//   ... the command runs ...
//   auto moves = git::HeadReflogSince(dir, pos);
//   if (!moves && base::Is(moves.error(), git::ErrReflogRewritten())) ...
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trace/git/records.h"

namespace qb::trace::git {

// "HEAD reflog was rewritten": the remembered position no longer fits.
const base::Error& ErrReflogRewritten();

base::Result<ReflogPos> HeadReflogPos(const std::string& dir);
// Entries written after `pos`, oldest first.
base::Result<std::vector<ReflogEntry>> HeadReflogSince(const std::string& dir,
                                                       const ReflogPos& pos);
// Paths that differ between `parent` (all zeros: the commit's own parent, or
// none for a root) and `commit`.
base::Result<std::set<std::string>> CommitPaths(const std::string& dir, const std::string& parent,
                                                const std::string& commit);
bool IsZeroOID(std::string_view id);

// The lines of a reflog file from the start of `data`: each line at most
// 1 MiB with its line end. Exposed for the fuzz target.
base::Result<std::vector<ReflogEntry>> ParseReflogFile(std::string_view data);

}  // namespace qb::trace::git
