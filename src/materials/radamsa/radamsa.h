// Radamsa -M metadata logs: one line per generated test case, each a list of
// "key: value" pairs separated by ", ". A report is one log, a gzip log, or
// a zip, tar or gzip-compressed tar of logs (their records concatenated in
// the order of the entry names). Records describing a seed input (a "seed"
// key) are dropped everywhere but in Parse.
//
//   int64_t n = TRY(radamsa::InspectReport("fuzz/meta.log"));   // a file, streamed
//   radamsa::Report r = TRY(radamsa::ParseReportBytes(bytes));  // for policies
//   std::string json = r.JSON();                                 // [{"case":1,...},...]
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "materials/archive/archive_reader.h"

namespace qb::materials::radamsa {

// "invalid radamsa -M report": wrapped by every failure that says the
// content is no usable log, as opposed to a file that cannot be read.
extern const base::Error kErrInvalidReport;
// "no radamsa -M records found": only Parse returns it.
extern const base::Error kErrNoRecords;

// The bounds of one reading; tests lower them.
struct Limits {
  size_t max_line = 1 << 20;
  int64_t max_entries = 2'000'000;
  int64_t max_archive_bytes = int64_t{1} << 30;
  size_t max_gzip_bytes = size_t{1} << 30;
  int64_t max_records = 5'000'000;
  // What ParseReportBytes holds of a report's logs: this many bytes per
  // byte of the report, plus the floor. Its records reach policies as JSON
  // and then as Rego values, about 3.4 bytes of memory per byte of log, so
  // a compressed report (a 15 MB gzip of a 1 GiB log) could take twenty
  // times and more its own size; held to twice, the policy road stays
  // within ten times the report plus 200 MB. A plain log or tar is never
  // larger than itself and so never meets this bound.
  size_t held_per_byte = 2;
  size_t held_floor = size_t{32} << 20;
};

// A value: a text or a signed 64-bit integer.
using Value = std::variant<std::string, int64_t>;

// Records held compactly: keys are interned once per report, fields sit in
// pages of fixed-size entries (16 bytes each) and texts in pages of bytes,
// so a large report costs little beyond its content and never copies what
// it already holds as it grows.
class Report {
 public:
  // A text (`value` locates it in the text pages) or an integer (`value`
  // holds its bits, `text_len` is kInteger).
  struct Field {
    uint32_t key;
    uint32_t text_len;
    uint64_t value;
  };
  static constexpr uint32_t kInteger = UINT32_MAX;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // The fields of record `i`, ascending by key text.
  std::span<const Field> Fields(size_t i) const;
  const std::string& Key(uint32_t id) const { return keys_[id]; }
  Value ValueOf(const Field& f) const;
  // The value of `key` in record `i`, if it has one.
  std::optional<Value> Find(size_t i, std::string_view key) const;
  // The records as a JSON array of objects, members in ascending key order.
  std::string JSON() const;

  // Building: the pairs of one line, later equal keys replacing earlier ones.
  void Add(std::vector<std::pair<std::string, Value>> pairs);
  // Keeps the records of the ranges [begin, end), in the order given.
  void Reorder(const std::vector<std::pair<size_t, size_t>>& ranges);

 private:
  struct Record {
    uint32_t page;
    uint32_t offset;
    uint32_t count;
  };
  uint32_t Intern(const std::string& key);
  std::string_view Text(const Field& f) const;
  uint64_t StoreText(std::string_view text);

  std::vector<std::string> keys_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::vector<Field>> field_pages_;  // a record never straddles two
  std::vector<std::string> text_pages_;
  std::vector<Record> records_;
};

// One log, seed records included; kErrNoRecords for a log without any.
base::Result<Report> Parse(EntryStream& in, const Limits& limits = {});

// A report held in memory, possibly empty. A report whose logs hold more
// than the held bound (Limits) is still read to its end, so that a fault in
// it is the failure returned, and then refused for its size.
base::Result<Report> ParseReportBytes(std::string_view bytes, const Limits& limits = {});

// The number of records of a report file (after dropping seed records).
base::Result<int64_t> InspectReport(const std::filesystem::path& path, const Limits& limits = {});

namespace detail {
std::vector<std::string_view> SplitTopLevel(std::string_view line);
Value ParseValue(std::string_view text);
}  // namespace detail

}  // namespace qb::materials::radamsa
