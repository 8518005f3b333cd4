#include "materials/tabular/table.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "materials/readers/report_text.h"

namespace qb::materials::tabular {

namespace {

void AppendRune(std::string& out, int32_t r) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(r, buf);
  out.append(reinterpret_cast<const char*>(buf), size_t(n));
}

constexpr int32_t kReplacement = 0xFFFD;

// UTF-8 with every invalid byte replaced by U+FFFD.
std::string DecodeUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      out += char(p[i++]);
      continue;
    }
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, utf8proc_ssize_t(bytes.size() - i), &r);
    if (n <= 0) {
      AppendRune(out, kReplacement);
      ++i;
      continue;
    }
    out.append(bytes.substr(i, size_t(n)));
    i += size_t(n);
  }
  return out;
}

// UTF-16 with unpaired surrogates and a trailing odd byte replaced.
std::string DecodeUTF16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](size_t i) -> uint32_t {
    auto a = uint8_t(bytes[i]), b = uint8_t(bytes[i + 1]);
    return big_endian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < bytes.size()) {
      uint32_t low = unit(i);
      if (low >= 0xDC00 && low < 0xE000) {
        i += 2;
        AppendRune(out, int32_t(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        continue;
      }
    }
    AppendRune(out, u >= 0xD800 && u < 0xE000 ? kReplacement : int32_t(u));
  }
  if (i < bytes.size()) AppendRune(out, kReplacement);
  return out;
}

std::string Decode(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return DecodeUTF8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return DecodeUTF16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return DecodeUTF16(bytes.substr(2), true);
  return DecodeUTF8(bytes);
}

char DetectDelimiter(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  size_t tabs = 0, commas = 0;
  bool quoted = false;
  for (char c : first) {
    if (c == '"') quoted = !quoted;
    if (c == '\t') ++tabs;
    if (c == ',' && !quoted) ++commas;
  }
  return tabs > commas ? '\t' : ',';
}

// A CSV reader with lenient quotes and ragged records: a quote inside an
// unquoted field is kept, a quote inside a quoted field that does not close
// it is kept, a quoted field may run over lines and to the end of input.
class CSVReader {
 public:
  CSVReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

  // False at the end of input.
  bool Next(std::vector<std::string>& record) {
    record.clear();
    std::string_view line = ReadLine();
    while (line == "\n") line = ReadLine();  // empty lines
    if (line.empty()) return false;

    std::string field;
    for (;;) {
      field.clear();
      if (line.empty() || line[0] != '"') {
        size_t i = line.find(delimiter_);
        if (i != std::string_view::npos) {
          record.emplace_back(line.substr(0, i));
          line.remove_prefix(i + 1);
          continue;
        }
        record.emplace_back(line.substr(0, line.size() - NewlineLength(line)));
        return true;
      }
      line.remove_prefix(1);  // the opening quote
      for (;;) {
        size_t i = line.find('"');
        if (i != std::string_view::npos) {
          field.append(line.substr(0, i));
          line.remove_prefix(i + 1);
          if (!line.empty() && line[0] == '"') {
            field += '"';
            line.remove_prefix(1);
          } else if (!line.empty() && line[0] == delimiter_) {
            line.remove_prefix(1);
            record.push_back(field);
            break;
          } else if (NewlineLength(line) == line.size()) {
            record.push_back(field);
            return true;
          } else {
            field += '"';  // a quote that closes nothing
          }
        } else if (!line.empty()) {
          field.append(line);
          line = ReadLine();
        } else {
          record.push_back(field);  // input ended inside the quotes
          return true;
        }
      }
    }
  }

 private:
  static size_t NewlineLength(std::string_view line) { return line.ends_with('\n') ? 1 : 0; }

  // The next line with its line feed, "\r\n" read as "\n"; "" at the end.
  std::string_view ReadLine() {
    if (pos_ >= text_.size()) return {};
    size_t nl = text_.find('\n', pos_);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    }
    line = text_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    if (line.ends_with("\r\n")) {
      scratch_.assign(line.substr(0, line.size() - 2));
      scratch_ += '\n';
      return scratch_;
    }
    return line;
  }

  std::string_view text_;
  char delimiter_;
  size_t pos_ = 0;
  std::string scratch_;
};

std::string FoldCase(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    utf8proc_ssize_t(s.size()), &out, UTF8PROC_CASEFOLD);
  if (n < 0) return std::string(s);
  std::string folded(reinterpret_cast<char*>(out), size_t(n));
  std::free(out);
  return folded;
}

}  // namespace

// Cells any table may hold, however small its input.
constexpr size_t kMinCellLimit = size_t(1) << 20;

base::Result<Table> Parse(std::string_view bytes) {
  const std::string text = Decode(bytes);
  if (TrimSpace(text).empty()) return base::Fail("empty tabular input");

  CSVReader reader(text, DetectDelimiter(text));
  Table table;
  std::vector<std::string> record;
  if (!reader.Next(record)) return base::Fail("tabular input has no header row");
  table.header = record;
  // Every row holds every column, filled or not, so a wide header over many
  // short rows would cost far more than the input; a real table never has
  // more cells than bytes (each cell ends at a delimiter or a line end).
  const size_t max_cells = std::max(kMinCellLimit, bytes.size());
  size_t cells = 0;
  while (reader.Next(record)) {
    cells += table.header.size();
    if (cells > max_cells) {
      return base::Failf("tabular input holds more cells than the limit of {} for its size",
                         max_cells);
    }
    table.AddRow(record);
  }
  return table;
}

void Table::AddRow(const std::vector<std::string>& record) {
  row_starts_.push_back(ends_.size());
  // Cells past the header's width are never read.
  const size_t n = std::min(record.size(), header.size());
  for (size_t i = 0; i < n; ++i) {
    text_ += record[i];
    ends_.push_back(text_.size());
  }
}

std::string_view Table::Cell(size_t row, size_t column) const {
  const size_t first = row_starts_[row];
  const size_t end = row + 1 < row_starts_.size() ? row_starts_[row + 1] : ends_.size();
  if (column >= end - first) return {};
  const size_t i = first + column;
  const size_t from = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_).substr(from, ends_[i] - from);
}

std::vector<std::pair<std::string_view, size_t>> Table::Keys() const {
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < header.size(); ++i) last[header[i]] = i;
  return {last.begin(), last.end()};
}

std::string Table::JSON() const {
  // One row's object at a time: the whole array as a tree would cost far
  // more than the table.
  const auto keys = Keys();
  std::string out = "[";
  nlohmann::json row = nlohmann::json::object();
  for (size_t r = 0; r < RowCount(); ++r) {
    row.clear();
    for (const auto& [key, column] : keys) row[std::string(key)] = Cell(r, column);
    if (r) out += ',';
    out += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += ']';
  return base::EscapeHTMLInJSON(out);
}

bool Table::HasColumns(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    bool found = false;
    for (const auto& cell : header) found = found || TrimSpace(cell) == TrimSpace(name);
    if (!found) return false;
  }
  return true;
}

std::pair<std::vector<std::string>, bool> Table::Column(std::string_view name) const {
  const std::string want = FoldCase(TrimSpace(name));
  for (const auto& cell : header) {
    if (FoldCase(TrimSpace(cell)) != want) continue;
    // The later of two columns with this text, as rows read by name do.
    size_t column = 0;
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == cell) column = i;
    }
    std::vector<std::string> values;
    for (size_t r = 0; r < RowCount(); ++r) {
      std::string_view v = TrimSpace(Cell(r, column));
      if (!v.empty()) values.emplace_back(v);
    }
    return {std::move(values), true};
  }
  return {{}, false};
}

}  // namespace qb::materials::tabular
