// What the diff's levels share with its bisection (internal to the library).
#pragma once

#include <cstdint>
#include <vector>

#include "symdiff/symdiff.h"

namespace symdiff::detail {

using Diffs = std::vector<Diff>;

// What every level of one diff shares. `ids` is a table by symbol, all
// zero between uses, in which a bisection numbers the other text's
// symbols: one such table per level, as large as the symbols' range, cost
// more than the many small bisections themselves. It is made only when
// the symbols are small numbers, as line numbers are.
struct Search {
  Deadline deadline;
  BisectForm form;
  std::vector<int32_t> ids;
};

// The operations of one level: the common ends cut, the middle computed
// (containment, half-match or bisection), then merged.
Diffs Main(const Symbols& a, const Symbols& b, Search& search);

// The middle of two texts that share no end: split where the furthest paths
// from both ends meet, each half diffed by Main; one deletion and one
// insertion when the deadline passes first.
Diffs Bisect(const Symbols& a, const Symbols& b, Search& search);

}  // namespace symdiff::detail
