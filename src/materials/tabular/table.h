// Comma- or tab-separated tables as Windows tools write them, often UTF-16
// with a byte-order mark: a header row and one row per record, each row
// read by column name.
//
//   auto table = TRY(tabular::Parse(bytes));
//   if (table.HasColumns({"Path", "Verified"})) auto [paths, ok] = table.Column("path");
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qb::materials::tabular {

struct Table {
  // The first record exactly as read (cells not trimmed).
  std::vector<std::string> header;

  // The later records, in file order.
  size_t RowCount() const { return row_starts_.size(); }
  // The cell of `row` under header column `column`; "" past the end of a
  // short record.
  std::string_view Cell(size_t row, size_t column) const;

  // The rows as a JSON array of objects, keys in byte order, with <, > and &
  // escaped; "[]" without rows.
  std::string JSON() const;

  // Whether every name, trimmed, equals a trimmed header cell exactly.
  bool HasColumns(std::initializer_list<std::string_view> names) const;

  // The trimmed, non-empty cells of the first column whose trimmed name
  // equals `name` under Unicode case folding; false when there is none.
  std::pair<std::vector<std::string>, bool> Column(std::string_view name) const;

  // A record's cells as read, back to back in one text: a map per row cost
  // a hundred bytes and more a cell, and a wide header padded every short
  // row with all its columns.
  void AddRow(const std::vector<std::string>& record);

 private:
  // Of two header cells with one text the later wins: the header's texts in
  // byte order, each with the last column that carries it.
  std::vector<std::pair<std::string_view, size_t>> Keys() const;

  std::string text_;
  std::vector<size_t> ends_;        // where each cell ends in text_
  std::vector<size_t> row_starts_;  // each row's first cell in ends_
};

// Decodes by byte-order mark (UTF-8, UTF-16 LE or BE; else UTF-8 with
// invalid bytes replaced), picks tab or comma from the first line and reads
// the records leniently: stray quotes, ragged rows and quoted line breaks
// are accepted.
base::Result<Table> Parse(std::string_view bytes);

}  // namespace qb::materials::tabular
