// What replacing spec copies inside a raw transcript by pointer records works
// from and reports.
//
//   pointer::Sources sources{{copy_digest, entry_digest}};
//   pointer::Report report = replacer.ReplaceSpecCopies(streams, sources);
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qb::trace::pointer {

// Content digest ("sha256:<hex>") of a spec copy or a spec's local source →
// digest of the recorded spec entry holding that content.
using Sources = std::map<std::string, std::string>;

// One finder's counts.
struct Result {
  int64_t replaced = 0;
  std::map<std::string, int64_t> skipped;  // reason → count
  int64_t bytes_removed = 0;
};

// Finder name ("file_write", "pasted_image", …) → its counts.
using Report = std::map<std::string, Result>;

}  // namespace qb::trace::pointer
