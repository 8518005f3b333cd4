// The one table style of the system's commands: a light box-drawing border,
// a rule under the header and above the footer, no rules between rows, one
// space of padding, column widths by display width.
//
//   TableWriter t;
//   t.SetTitle("Workflows");
//   t.AppendHeader({"Name", "Project"});
//   t.AppendRow({"build", "core"});
//   out << t.Render();
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qb::frame {

using TableRow = std::vector<std::string>;

class TableWriter {
 public:
  explicit TableWriter(std::ostream* out = nullptr) : out_(out) {}

  void SetTitle(std::string title) { title_ = std::move(title); }
  void AppendHeader(TableRow row) { header_ = std::move(row); }
  void AppendRow(TableRow row) { rows_.push_back(std::move(row)); }
  // A rule between the rows appended so far and the next ones.
  void AppendSeparator() { separators_.push_back(rows_.size()); }
  void AppendFooter(TableRow row) { footer_ = std::move(row); }
  // Wrap cells of a column to at most `width` display columns (0: no limit).
  void SetColumnMaxWidth(size_t column, size_t width);
  size_t Length() const { return rows_.size(); }

  // The whole table; also written to the writer given at construction.
  std::string Render();

 private:
  std::ostream* out_;
  std::string title_;
  TableRow header_;
  std::vector<TableRow> rows_;
  std::vector<size_t> separators_;
  TableRow footer_;
  std::vector<size_t> max_widths_;
};

// Width of text on a terminal: East Asian wide characters count 2, marks
// 0, terminal escape sequences nothing.
size_t DisplayWidth(std::string_view s);

// Hard wrapping at `width` display columns: a break before any character
// that would pass it, spaces that would begin a line dropped, existing
// breaks kept, a tab counting four, terminal escapes no width.
std::string HardWrap(const std::string& text, size_t width);

}  // namespace qb::frame
