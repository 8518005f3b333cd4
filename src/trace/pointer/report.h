// What replacing spec copies inside a raw transcript by pointer records works
// from and reports.
//
//   pointer::Report report;
//   pointer::Result& writes = pointer::Finder(report, "file_write");
//   writes.replaced++;  pointer::Skip(writes, "no recorded spec", 1);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qb::trace::pointer {

// Content digest ("sha256:<hex>") of a spec copy or a spec's local source →
// digest of the recorded spec entry holding that content.
using Sources = std::map<std::string, std::string>;

// One finder's counts.
struct Result {
  int64_t replaced = 0;
  std::map<std::string, int64_t, std::less<>>
      skipped;  // reason → count; empty when nothing was skipped
  int64_t bytes_removed = 0;
};

// Finder name ("file_write", "pasted_image", …) → its counts.
using Report = std::map<std::string, Result, std::less<>>;

// The counts of `name`, created on first use; the same entry on every call.
Result& Finder(Report& report, std::string_view name);

// Adds `count` under `reason`; a count of 0 adds no entry.
void Skip(Result& result, std::string_view reason, int64_t count);

}  // namespace qb::trace::pointer
