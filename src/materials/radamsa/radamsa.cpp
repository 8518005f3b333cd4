#include "materials/radamsa/radamsa.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "base/gotext.h"
#include "materials/readers/byte_streams.h"
#include "materials/readers/text_clean.h"

namespace qb::materials::radamsa {

const base::Error kErrInvalidReport = base::Error::New("invalid radamsa -M report");
const base::Error kErrNoRecords = base::Error::New("no radamsa -M records found");

namespace {

constexpr size_t kInitialLineBuffer = 64 * 1024;
using Pairs = std::vector<std::pair<std::string, Value>>;

// Radamsa writes whatever bytes it made; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Error Invalid(const base::Error& cause) {
  return base::Error::Join({kErrInvalidReport, cause}, ": ");
}

base::Error TooManyRecords(int64_t max) {
  return base::Error::WithCause(
      fmt::format("{}: exceeds {} records", kErrInvalidReport.Message(), max), kErrInvalidReport);
}

// Calls `part` with each pair text of the line (see SplitTopLevel).
template <class F>
void ForEachPart(std::string_view line, F&& part) {
  // Every byte but the ", " separators stays in order, so each part is a
  // slice of the line.
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',' && i + 1 < line.size() && line[i + 1] == ' ') {
      part(line.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  part(line.substr(std::min(start, line.size())));
}

// Calls `pair` with the trimmed key and value text of every pair of the
// line, in order; fails on a part that is no pair and on a line without any.
template <class F>
base::Status ScanPairs(std::string_view line, F&& pair) {
  std::optional<base::Error> failed;
  bool any = false;
  ForEachPart(line, [&](std::string_view raw) {
    std::string_view part = TrimASCIISpace(raw);
    if (failed || part.empty()) return;
    std::string_view key, value;
    if (size_t at = part.find(": "); at != std::string_view::npos) {
      key = part.substr(0, at);
      value = part.substr(at + 2);
    } else if (part.back() == ':') {
      key = part.substr(0, part.size() - 1);
    } else {
      failed = base::Errorf("invalid radamsa -M pair: {}", base::Quote(part));
      return;
    }
    any = true;
    pair(TrimASCIISpace(key), TrimASCIISpace(value));
  });
  if (failed) return base::Fail(*failed);
  if (!any) return base::Fail(fmt::format("invalid radamsa -M line: {}", base::Quote(line)));
  return base::Ok();
}

base::Result<Pairs> ParseLine(std::string_view line) {
  Pairs pairs;
  pairs.reserve(16);
  TRY(ScanPairs(line, [&](std::string_view key, std::string_view value) {
    Value v = detail::ParseValue(value);
    auto same = std::find_if(pairs.begin(), pairs.end(), [&](auto& p) { return p.first == key; });
    if (same != pairs.end()) {
      same->second = std::move(v);
    } else {
      pairs.emplace_back(std::string(key), std::move(v));
    }
  }));
  return pairs;
}

bool HasSeed(const Pairs& pairs) {
  return std::any_of(pairs.begin(), pairs.end(), [](auto& p) { return p.first == "seed"; });
}

// Reads one log, handing every line that is not blank to `line`.
template <class F>
base::Status ReadLog(EntryStream& in, const Limits& limits, F&& line) {
  LineReader lines(in, kInitialLineBuffer, limits.max_line);
  while (auto next = TRY(lines.Next())) {
    std::string_view text = TrimASCIISpace(*next);
    if (text.empty()) continue;
    TRY(line(text));
  }
  return base::Ok();
}

// One log within a report: seed records dropped, the record limit held.
// Records go to `sink` when there is one; otherwise only the count is made.
struct Entry {
  int64_t count = 0;
  size_t begin = 0;  // the entry's records in the sink
  size_t end = 0;
};

// The bytes of log lines a reading may still turn into records; past them
// it only counts, and says so.
struct Held {
  size_t left;
  bool exceeded = false;
};

size_t HeldBound(size_t report_bytes, const Limits& limits) {
  const size_t per_byte = limits.held_per_byte;
  if (per_byte != 0 && report_bytes > (SIZE_MAX - limits.held_floor) / per_byte) return SIZE_MAX;
  return report_bytes * per_byte + limits.held_floor;
}

base::Result<Entry> ParseEntry(EntryStream& in, const Limits& limits, Report* sink,
                               Held* held = nullptr) {
  Entry e;
  if (sink) e.begin = e.end = sink->size();
  auto st = ReadLog(in, limits, [&](std::string_view text) -> base::Status {
    if (sink && held) {
      if (held->exceeded || text.size() > held->left) {
        held->exceeded = true;
      } else {
        held->left -= text.size();
      }
    }
    // Past the limit the rest is still read, so that a bad line later on
    // is the failure reported, but nothing more is held.
    if (sink && e.count < limits.max_records && !(held && held->exceeded)) {
      Pairs pairs = TRY(ParseLine(text));
      if (HasSeed(pairs)) return base::Ok();
      ++e.count;
      sink->Add(std::move(pairs));
      return base::Ok();
    }
    // Counting: the values need no parsing, as any value text is valid.
    bool seed = false;
    TRY(ScanPairs(text,
                  [&](std::string_view key, std::string_view) { seed = seed || key == "seed"; }));
    if (!seed) ++e.count;
    return base::Ok();
  });
  if (!st) return base::Fail(Invalid(st.error()));
  if (e.count > limits.max_records) return base::Fail(TooManyRecords(limits.max_records));
  if (sink) e.end = sink->size();
  return e;
}

base::Error TooLargeToHold(size_t bound, size_t report_bytes) {
  return base::Error::WithCause(
      fmt::format("{}: logs of more than {} bytes, the most a policy input holds of a report of "
                  "{} bytes",
                  kErrInvalidReport.Message(), bound, report_bytes),
      kErrInvalidReport);
}

base::Error GzipTooLarge(const Limits& limits) {
  return base::Error::WithCause(fmt::format("{}: gzip content exceeds {} bytes",
                                            kErrInvalidReport.Message(), limits.max_gzip_bytes),
                                kErrInvalidReport);
}

// The content of a gzip stream when it is at most `hold` bytes; none when
// it is more but within the gzip limit, read to its end to find a fault.
base::Result<std::optional<std::string>> Gunzip(std::string_view bytes, const Limits& limits,
                                                size_t hold) {
  MemoryStream in(bytes);
  auto gz = GzipStream::Open(in);
  if (!gz) return base::Fail(Invalid(gz.error()));
  auto out = ReadAtMost(**gz, std::min(hold, limits.max_gzip_bytes));
  if (!out) return base::Fail(Invalid(out.error()));
  if (out->size() > limits.max_gzip_bytes) return base::Fail(GzipTooLarge(limits));
  if (out->size() <= hold) return std::move(*out);
  size_t total = out->size();
  *out = std::string();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = (*gz)->Read(buf);
    if (!n) return base::Fail(Invalid(n.error()));
    if (*n == 0) return std::nullopt;
    total += *n;
    if (total > limits.max_gzip_bytes) return base::Fail(GzipTooLarge(limits));
  }
}

// The decompressed content of a gzip log, read as it is needed (a log that
// unpacks to a gigabyte is never held whole), up to the gzip limit.
class CappedStream : public EntryStream {
 public:
  CappedStream(EntryStream& src, size_t max) : src_(src), left_(max), max_(max) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = TRY(src_.Read(buf));
    if (n > left_) return base::Failf("gzip content exceeds {} bytes", max_);
    left_ -= n;
    return n;
  }

 private:
  EntryStream& src_;
  size_t left_;
  size_t max_;
};

materials::Limits WalkLimits(const Limits& limits) {
  return {.max_entries = limits.max_entries, .max_total_size = limits.max_archive_bytes};
}

// The records of an archive's logs in the order of their entry names.
base::Result<Report> MergeArchiveBytes(std::string_view bytes, Format format, const Limits& limits,
                                       Held held) {
  Report out;
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> kept;
  int64_t total = 0;
  auto st = WalkBytes(bytes, format, WalkLimits(limits),
                      [&](std::string_view name, EntryStream& in) -> base::Status {
                        auto e = TRY(ParseEntry(in, limits, &out, &held));
                        if (e.count == 0) return base::Ok();
                        total += e.count;
                        if (total > limits.max_records) {
                          return base::Fail(TooManyRecords(limits.max_records));
                        }
                        kept.push_back({std::string(name), {e.begin, e.end}});
                        return base::Ok();
                      });
  if (!st) return base::Fail(base::Wrap("reading radamsa archive", st.error()));
  if (held.exceeded) {
    return base::Fail(TooLargeToHold(HeldBound(bytes.size(), limits), bytes.size()));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const auto& k : kept) ranges.push_back(k.second);
  out.Reorder(ranges);
  return out;
}

base::Result<Report> ParseSingle(std::string_view bytes, const Limits& limits) {
  MemoryStream in(bytes);
  Report out;
  TRY(ParseEntry(in, limits, &out));
  return out;
}

// The records of an archive's logs, counted; `walk` is WalkPath or
// WalkBytes bound to its archive.
template <class Walk>
base::Result<int64_t> CountArchive(Walk&& walk, const Limits& limits) {
  int64_t total = 0;
  auto st = walk(WalkLimits(limits), [&](std::string_view, EntryStream& in) -> base::Status {
    auto e = TRY(ParseEntry(in, limits, nullptr));
    total += e.count;
    if (total > limits.max_records) return base::Fail(TooManyRecords(limits.max_records));
    return base::Ok();
  });
  if (!st) return base::Fail(base::Wrap("reading radamsa archive", st.error()));
  return total;
}

base::Result<int64_t> CountArchive(const std::filesystem::path& path, Format format,
                                   const Limits& limits) {
  return CountArchive([&](materials::Limits walk,
                          const EntryFunc& visit) { return WalkPath(path, format, walk, visit); },
                      limits);
}

// A gzip report too large to hold: its logs are read as a stream and
// counted as they would have been read held, so that a fault in them is the
// failure returned rather than their size.
base::Status CheckGzipStreamed(std::string_view bytes, const Limits& limits) {
  bool tar = false;
  {
    MemoryStream in(bytes);
    auto gz = TRY(GzipStream::Open(in));
    tar = TRY(StartsTarArchive(*gz));
  }
  if (tar) {
    TRY(CountArchive(
        [&](materials::Limits walk, const EntryFunc& visit) {
          return WalkBytes(bytes, Format::kTarGz, walk, visit);
        },
        limits));
    return base::Ok();
  }
  MemoryStream in(bytes);
  auto gz = TRY(GzipStream::Open(in));
  TRY(ParseEntry(*gz, limits, nullptr));
  return base::Ok();
}

base::Result<std::unique_ptr<FileByteStream>> OpenFile(const std::filesystem::path& path) {
  auto f = FileByteStream::Open(path);
  if (!f) return base::Fail(base::Wrap("can't open the file", f.error()));
  return f;
}

}  // namespace

namespace detail {

std::vector<std::string_view> SplitTopLevel(std::string_view line) {
  std::vector<std::string_view> parts;
  ForEachPart(line, [&](std::string_view p) { parts.push_back(p); });
  return parts;
}

Value ParseValue(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    if (auto u = base::Unquote(text)) return std::move(*u);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
  }
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // from_chars takes no '+' sign.
    std::string_view num = text.front() == '+' ? text.substr(1) : text;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec == std::errc() && p == num.data() + num.size()) return v;
  }
  return std::string(text);
}

}  // namespace detail

namespace {
constexpr size_t kFieldPage = 64 * 1024;
constexpr size_t kTextPage = 1 << 20;
}  // namespace

std::span<const Report::Field> Report::Fields(size_t i) const {
  const Record& r = records_[i];
  return std::span<const Field>(field_pages_[r.page].data() + r.offset, r.count);
}

std::string_view Report::Text(const Field& f) const {
  return std::string_view(text_pages_[f.value >> 32]).substr(f.value & 0xffffffffu, f.text_len);
}

Value Report::ValueOf(const Field& f) const {
  if (f.text_len == kInteger) return static_cast<int64_t>(f.value);
  return std::string(Text(f));
}

std::optional<Value> Report::Find(size_t i, std::string_view key) const {
  for (const auto& f : Fields(i)) {
    if (keys_[f.key] == key) return ValueOf(f);
  }
  return std::nullopt;
}

uint32_t Report::Intern(const std::string& key) {
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  ids_.emplace(key, id);
  return id;
}

uint64_t Report::StoreText(std::string_view text) {
  if (text_pages_.empty() ||
      text_pages_.back().capacity() - text_pages_.back().size() < text.size()) {
    text_pages_.emplace_back();
    text_pages_.back().reserve(std::max(kTextPage, text.size()));
  }
  std::string& page = text_pages_.back();
  uint64_t ref = (static_cast<uint64_t>(text_pages_.size() - 1) << 32) | page.size();
  page.append(text);
  return ref;
}

void Report::Add(std::vector<std::pair<std::string, Value>> pairs) {
  // The pairs stay where they are; only their order is sorted.
  std::vector<uint32_t> order(pairs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return pairs[a].first < pairs[b].first; });
  if (field_pages_.empty() ||
      field_pages_.back().capacity() - field_pages_.back().size() < pairs.size()) {
    field_pages_.emplace_back();
    field_pages_.back().reserve(std::max(kFieldPage, pairs.size()));
  }
  auto& page = field_pages_.back();
  records_.push_back({static_cast<uint32_t>(field_pages_.size() - 1),
                      static_cast<uint32_t>(page.size()), static_cast<uint32_t>(pairs.size())});
  for (uint32_t i : order) {
    const auto& [k, v] = pairs[i];
    Field f{Intern(k), kInteger, 0};
    if (const auto* n = std::get_if<int64_t>(&v)) {
      f.value = static_cast<uint64_t>(*n);
    } else {
      const std::string& t = std::get<std::string>(v);
      f.text_len = static_cast<uint32_t>(t.size());
      f.value = StoreText(t);
    }
    page.push_back(f);
  }
}

void Report::Reorder(const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::vector<Record> kept;
  for (auto [b, e] : ranges) kept.insert(kept.end(), records_.begin() + b, records_.begin() + e);
  records_ = std::move(kept);
}

std::string Report::JSON() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += '{';
    bool first = true;
    for (const auto& f : Fields(i)) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, keys_[f.key]);
      out += ':';
      if (f.text_len == kInteger) {
        out += std::to_string(static_cast<int64_t>(f.value));
      } else {
        AppendJSONString(out, Text(f));
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

base::Result<Report> Parse(EntryStream& in, const Limits& limits) {
  Report r;
  TRY(ReadLog(in, limits, [&](std::string_view text) -> base::Status {
    r.Add(TRY(ParseLine(text)));
    return base::Ok();
  }));
  if (r.empty()) return base::Fail(kErrNoRecords);
  return r;
}

base::Result<Report> ParseReportBytes(std::string_view bytes, const Limits& limits) {
  const size_t bound = HeldBound(bytes.size(), limits);
  switch (DetectBytes(bytes)) {
    case Format::kZip:
      return MergeArchiveBytes(bytes, Format::kZip, limits, Held{.left = bound});
    case Format::kTar:
      return MergeArchiveBytes(bytes, Format::kTar, limits, Held{.left = bound});
    case Format::kTarGz: {
      std::optional<std::string> plain = TRY(Gunzip(bytes, limits, bound));
      if (!plain) {
        TRY(CheckGzipStreamed(bytes, limits));
        return base::Fail(TooLargeToHold(bound, bytes.size()));
      }
      MemoryStream probe(*plain);
      if (TRY(StartsTarArchive(probe))) {
        return MergeArchiveBytes(*plain, Format::kTar, limits, Held{.left = SIZE_MAX});
      }
      return ParseSingle(*plain, limits);
    }
    case Format::kNone:
      return ParseSingle(bytes, limits);
  }
  return base::Fail(base::Error::WithCause(
      kErrInvalidReport.Message() + ": unsupported archive format", kErrInvalidReport));
}

base::Result<int64_t> InspectReport(const std::filesystem::path& path, const Limits& limits) {
  auto format = DetectPathByMagic(path);
  if (!format) {
    return base::Fail(base::Wrapf(format.error(), "inspecting {}: {}", base::Quote(path.string())));
  }
  switch (*format) {
    case Format::kNone: {
      auto f = TRY(OpenFile(path));
      auto e = TRY(ParseEntry(*f, limits, nullptr));
      return e.count;
    }
    case Format::kZip:
    case Format::kTar:
      return CountArchive(path, *format, limits);
    case Format::kTarGz: {
      bool tar = false;
      {
        auto f = TRY(OpenFile(path));
        auto gz = GzipStream::Open(*f);
        if (!gz) return base::Fail(Invalid(gz.error()));
        auto starts = StartsTarArchive(**gz);
        tar = starts && *starts;
      }
      if (tar) return CountArchive(path, Format::kTarGz, limits);
      auto f = TRY(OpenFile(path));
      auto gz = GzipStream::Open(*f);
      if (!gz) return base::Fail(Invalid(gz.error()));
      CappedStream in(**gz, limits.max_gzip_bytes);
      auto e = TRY(ParseEntry(in, limits, nullptr));
      return e.count;
    }
  }
  return base::Fail(base::Error::WithCause(
      kErrInvalidReport.Message() + ": unsupported archive format", kErrInvalidReport));
}

}  // namespace qb::materials::radamsa
