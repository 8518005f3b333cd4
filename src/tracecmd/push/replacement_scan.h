// Which earlier sessions had their lines replaced by the commits about to
// be pushed. A commit without sessions of its own that rewrote or deleted
// a session's lines "joins" that session (its record keeps the fingerprints
// of the lines it put in their place), and the session is attested again
// with the commit that changed its work.
//
//   auto scan = ScanReplacements(cache, store, branch_records, ledgers, log);
//   if (scan.replaced.count(sid)) ...;  if (scan.unread.count(sha)) ...
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "trace/git/client.h"
#include "trace/git/records.h"
#include "trace/state/ledger.h"
#include "trace/state/records.h"
#include "trace/state/store.h"
#include "tracecmd/push/line_cache.h"

namespace qb::tracecmd::push {

using Ledgers = std::map<std::string, trace::state::AILineAttribution>;

struct ReplacementScanResult {
  std::set<std::string> replaced;  // sessions whose lines were replaced
  std::set<std::string> unread;    // commits whose lines could not be read
};

// Works on `records` in place: a record without sessions of its own gets
// the `joined` the scan found, and is saved.
// The commits' lines come through `cache`, which the push's evidence then
// reads again without asking git twice.
ReplacementScanResult ScanReplacements(LineCache& cache, const trace::state::Store& store,
                                       std::vector<trace::state::CommitRecord>& records,
                                       const Ledgers& ledgers, const base::Logger& log);

// The sessions that own the removed lines of one hunk: the commit that last
// wrote each removed line (by `parent_blame`, 1-based from `old_start`)
// names them directly, or through its `joined` when the line's fingerprint
// is among them. The scanned commit itself and unknown commits own
// nothing. Sorted, without repeats.
std::vector<std::string> HunkOwners(
    int64_t old_start, const std::vector<std::string>& removed,
    const std::vector<std::string>& added,
    const std::map<std::string, const trace::state::CommitRecord*>& by_sha,
    const std::vector<trace::git::BlameLine>& parent_blame, const std::string& self_sha);

}  // namespace qb::tracecmd::push
