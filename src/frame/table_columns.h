// Per-column widths and wrapping of a table, numbered from 1.
//
//   SetColumnConfigs(*t, {{.number = 4, .max_width = 80, .wrap = Wrap::kSoft}});
#pragma once

#include <cstddef>
#include <vector>

#include "frame/table.h"

namespace qb::frame {

// How a cell longer than its column's width is broken: hard at the width,
// whatever the text; soft at word boundaries (a word longer than the width
// still breaks inside it).
enum class Wrap { kHard, kSoft };

struct ColumnConfig {
  size_t number = 0;     // from 1; 0 is ignored
  size_t max_width = 0;  // 0: no limit
  Wrap wrap = Wrap::kHard;
};

void SetColumnConfigs(TableWriter& table, const std::vector<ColumnConfig>& configs);

}  // namespace qb::frame
