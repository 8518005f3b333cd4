// Comma- or tab-separated tables as Windows tools write them, often UTF-16
// with a byte-order mark: a header row and one row per record, each row a
// map from column name to cell text.
//
//   auto table = TRY(tabular::Parse(bytes));
//   if (table.HasColumns({"Path", "Verified"})) auto [paths, ok] = table.Column("path");
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qb::materials::tabular {

struct Table {
  // The first record exactly as read (cells not trimmed).
  std::vector<std::string> header;
  // One map per later record, in file order; a short record maps the missing
  // columns to "", and of two header cells with one text the later wins.
  std::vector<std::map<std::string, std::string>> rows;

  // The rows as a JSON array of objects, keys in byte order, with <, > and &
  // escaped; "[]" without rows.
  std::string JSON() const;

  // Whether every name, trimmed, equals a trimmed header cell exactly.
  bool HasColumns(std::initializer_list<std::string_view> names) const;

  // The trimmed, non-empty cells of the first column whose trimmed name
  // equals `name` under Unicode case folding; false when there is none.
  std::pair<std::vector<std::string>, bool> Column(std::string_view name) const;
};

// Decodes by byte-order mark (UTF-8, UTF-16 LE or BE; else UTF-8 with
// invalid bytes replaced), picks tab or comma from the first line and reads
// the records leniently: stray quotes, ragged rows and quoted line breaks
// are accepted.
base::Result<Table> Parse(std::string_view bytes);

}  // namespace qb::materials::tabular
