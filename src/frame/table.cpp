#include "frame/table.h"

#include "frame/table_columns.h"

#include <utf8proc.h>
#include <algorithm>
#include <sstream>

namespace qb::frame {

size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\033') {  // skip CSI / OSC sequences
      size_t j = i + 1;
      if (j < s.size() && s[j] == '[') {
        ++j;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        i = j + 1;
        continue;
      }
      if (j < s.size() && s[j] == ']') {
        while (j < s.size() && s[j] != '\a') ++j;
        i = j + 1;
        continue;
      }
    }
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, s.size() - i, &r);
    if (n <= 0) {
      ++w;
      ++i;
      continue;
    }
    i += n;
    int cw = utf8proc_charwidth(r);
    if (cw > 0) w += cw;
  }
  return w;
}

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) lines.push_back(raw);
  return lines;
}

// One line broken at `max` columns, at word boundaries; words longer than
// the width broken hard.
void SoftWrapInto(const std::string& raw, size_t max, std::vector<std::string>& lines) {
  std::string cur;
  std::istringstream words(raw);
  std::string word;
  auto flush_long = [&](std::string w) {
    // Whole rows of the hard break; the last piece goes on.
    std::vector<std::string> pieces = SplitLines(HardWrap(w, max));
    for (size_t i = 0; i + 1 < pieces.size(); ++i) lines.push_back(pieces[i]);
    return pieces.empty() ? std::string() : pieces.back();
  };
  while (words >> word) {
    if (cur.empty()) {
      cur = DisplayWidth(word) > max ? flush_long(word) : word;
    } else if (DisplayWidth(cur) + 1 + DisplayWidth(word) <= max) {
      cur += " " + word;
    } else {
      lines.push_back(cur);
      cur = DisplayWidth(word) > max ? flush_long(word) : word;
    }
  }
  lines.push_back(cur);
}

// Column modes ride in the top bits of a column's stored width (no width
// comes near them): SetColumnMaxWidth keeps whole words, SetColumnConfigs
// asks for hard or soft wrapping.
constexpr size_t kHardBit = size_t{1} << (sizeof(size_t) * 8 - 1);
constexpr size_t kSoftBit = size_t{1} << (sizeof(size_t) * 8 - 2);
constexpr size_t kModeBits = kHardBit | kSoftBit;

// Splits one cell into display lines: at its line breaks, then wrapped at
// the column's width by its mode (no width: no wrapping).
std::vector<std::string> CellLines(const std::string& cell, size_t stored) {
  size_t max = stored & ~kModeBits;
  std::vector<std::string> lines;
  std::istringstream in(cell);
  std::string raw;
  while (std::getline(in, raw)) {
    if (max == 0 || DisplayWidth(raw) <= max) {
      lines.push_back(raw);
      continue;
    }
    if (stored & kHardBit) {
      for (auto& l : SplitLines(HardWrap(raw, max))) lines.push_back(std::move(l));
      continue;
    }
    if (stored & kSoftBit) {
      SoftWrapInto(raw, max, lines);
      continue;
    }
    std::string cur;
    std::istringstream words(raw);
    std::string word;
    while (words >> word) {
      if (cur.empty())
        cur = word;
      else if (DisplayWidth(cur) + 1 + DisplayWidth(word) <= max)
        cur += " " + word;
      else {
        lines.push_back(cur);
        cur = word;
      }
    }
    lines.push_back(cur);
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace

void TableWriter::SetColumnMaxWidth(size_t column, size_t width) {
  if (max_widths_.size() <= column) max_widths_.resize(column + 1, 0);
  max_widths_[column] = width;
}

void SetColumnConfigs(TableWriter& table, const std::vector<ColumnConfig>& configs) {
  for (const ColumnConfig& c : configs) {
    if (c.number == 0) continue;
    size_t width = c.max_width & ~kModeBits;
    table.SetColumnMaxWidth(c.number - 1, width | (c.wrap == Wrap::kHard ? kHardBit : kSoftBit));
  }
}

std::string TableWriter::Render() {
  auto stored = [&](size_t c) { return c < max_widths_.size() ? max_widths_[c] : 0; };
  size_t cols = header_.size();
  cols = std::max(cols, footer_.size());
  for (const auto& r : rows_) cols = std::max(cols, r.size());

  std::vector<size_t> widths(cols, 0);
  auto measure = [&](const TableRow& row) {
    for (size_t c = 0; c < row.size(); ++c)
      for (const auto& l : CellLines(row[c], stored(c)))
        widths[c] = std::max(widths[c], DisplayWidth(l));
  };
  measure(header_);
  for (const auto& r : rows_) measure(r);
  measure(footer_);

  std::string out;
  auto rule = [&](const char* l, const char* m, const char* r) {
    out += l;
    for (size_t c = 0; c < cols; ++c) {
      if (c) out += m;
      out += Repeat("─", widths[c] + 2);
    }
    out += r;
    out += '\n';
  };
  auto row_text = [&](const TableRow& row) {
    std::vector<std::vector<std::string>> cells(cols);
    size_t height = 1;
    for (size_t c = 0; c < cols; ++c) {
      cells[c] = CellLines(c < row.size() ? row[c] : "", stored(c));
      height = std::max(height, cells[c].size());
    }
    for (size_t h = 0; h < height; ++h) {
      out += "│";
      for (size_t c = 0; c < cols; ++c) {
        const std::string& t = h < cells[c].size() ? cells[c][h] : "";
        out += ' ';
        out += t;
        out.append(widths[c] - DisplayWidth(t), ' ');
        out += " │";
      }
      out += '\n';
    }
  };

  size_t inner = 0;
  for (size_t w : widths) inner += w + 3;
  if (cols && !title_.empty()) {
    inner -= 1;
    out += "┌" + Repeat("─", inner) + "┐\n";
    for (const std::string& t : SplitLines(title_)) {
      size_t tw = DisplayWidth(t);
      out += "│ " + t + std::string(inner > tw + 1 ? inner - tw - 1 : 0, ' ') + "│\n";
    }
    rule("├", "┬", "┤");
  } else if (cols) {
    rule("┌", "┬", "┐");
  }
  if (!header_.empty()) {
    TableRow upper = header_;
    for (auto& h : upper)
      std::transform(h.begin(), h.end(), h.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    row_text(upper);
    rule("├", "┼", "┤");
  }
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (std::find(separators_.begin(), separators_.end(), i) != separators_.end() && i > 0)
      rule("├", "┼", "┤");
    row_text(rows_[i]);
  }
  if (!footer_.empty()) {
    rule("├", "┼", "┤");
    TableRow upper = footer_;
    for (auto& h : upper)
      std::transform(h.begin(), h.end(), h.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    row_text(upper);
  }
  if (cols) rule("└", "┴", "┘");
  if (out_) *out_ << out;
  return out;
}

namespace {

// Length in bytes of the character starting at s[i] (UTF-8), at least 1.
size_t CharLen(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, s.size() - i);
}

}  // namespace

std::string HardWrap(const std::string& text, size_t width) {
  if (width == 0) return text;
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\n') {
      out += '\n';
      col = 0;
      i++;
      continue;
    }
    if (c == '\x1b') {  // an escape sequence up to its final letter takes no room
      size_t j = i + 1;
      if (j < text.size() && text[j] == '[') {
        j++;
        while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) j++;
        if (j < text.size()) j++;
      }
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    size_t len = CharLen(text, i);
    std::string ch = text.substr(i, len);
    size_t w = c == '\t' ? 4 : DisplayWidth(ch);
    if (col + w > width && col > 0) {
      out += '\n';
      col = 0;
    }
    if (col == 0 && c == ' ' && !out.empty() && out.back() == '\n') {
      i += len;
      continue;
    }
    out += ch;
    col += w;
    i += len;
  }
  return out;
}

}  // namespace qb::frame
