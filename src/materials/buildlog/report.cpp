#include <fmt/core.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "base/gotext.h"
#include "materials/archive/archive_reader.h"
#include "materials/buildlog/binlog.h"
#include "materials/buildlog/buildlog.h"
#include "materials/buildlog/parsed_log.h"
#include "materials/buildlog/text.h"
#include "materials/readers/byte_streams.h"

namespace qb::materials::buildlog {

const base::Error kErrNoBuildLog = base::Error::New("no build log found");

namespace {

constexpr size_t kPeekBytes = 64 * 1024;

// What one archive material may make the reader process, shared with a
// nested archive.
struct Budget {
  int64_t entries = 0;
  int64_t bytes = 0;
  int64_t kept = 0;  // by the distinct diagnostics of the logs read so far
};

class BudgetReader : public EntryStream {
 public:
  BudgetReader(EntryStream& src, Budget& budget, int64_t max) : src_(src), b_(budget), max_(max) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = TRY(src_.Read(buf));
    b_.bytes += static_cast<int64_t>(n);
    if (b_.bytes > max_) return base::Fail(kErrTooLarge);
    return n;
  }

 private:
  EntryStream& src_;
  Budget& b_;
  int64_t max_;
};

// The logs of one stream; none (and no error) when it holds no build log.
base::Result<std::vector<ParsedLog>> ParseLog(EntryStream& src, const Limits& limits,
                                              bool whole_input) {
  PeekStream in(src, kPeekBytes);
  std::string first(TRY(in.Peek(kPeekBytes)));
  if (IsBinlog(first)) {
    std::vector<ParsedLog> one;
    one.push_back(TRY(ParseBinlog(in, limits, whole_input)));
    return one;
  }
  TextKind kind = SniffText(first);
  if (kind == TextKind::kNone) return std::vector<ParsedLog>{};
  return ParseText(in, first, kind, limits);
}

struct Collected {
  std::vector<ParsedLog> logs;
  std::vector<std::string> skipped;
  Budget budget;
};

bool EndsWithLower(std::string_view name, std::string_view suffix) {
  std::string lower = base::AsciiLower(name);
  return lower.size() >= suffix.size() && lower.ends_with(suffix);
}

bool IsNestedArchiveName(std::string_view name) {
  for (std::string_view s : {".zip", ".tar", ".tar.gz", ".tgz"}) {
    if (EndsWithLower(name, s)) return true;
  }
  return false;
}

materials::Limits WalkLimits(const Limits& l) {
  return {.max_entries = l.max_entries, .max_total_size = l.max_bytes};
}

class ArchiveReader {
 public:
  explicit ArchiveReader(const Limits& limits) : limits_(limits) {}

  EntryFunc Visitor(int depth, std::string prefix) {
    return [this, depth, prefix](std::string_view name, EntryStream& in) {
      return Entry(prefix + std::string(name), name, in, depth);
    };
  }

  Collected& collected() { return c_; }

 private:
  base::Status Entry(const std::string& full, std::string_view name, EntryStream& raw, int depth) {
    if (++c_.budget.entries > limits_.max_entries) return base::Fail(kErrTooManyEntries);
    BudgetReader in(raw, c_.budget, limits_.max_bytes);
    if (EndsWithLower(name, ".projectimports.zip")) {
      c_.skipped.push_back(full);
      return base::Ok();
    }
    if (IsNestedArchiveName(name)) return Nested(full, in, depth);
    return LogEntry(full, in);
  }

  base::Status LogEntry(const std::string& full, EntryStream& in) {
    Limits limits = limits_;
    limits.kept = c_.budget.kept;
    auto logs = ParseLog(in, limits, /*whole_input=*/false);
    if (!logs) return base::Fail(base::Wrapf(logs.error(), "parsing {}: {}", base::Quote(full)));
    if (logs->empty()) {
      c_.skipped.push_back(full);
      return base::Ok();
    }
    for (auto& l : *logs) {
      for (const Diagnostic& d : l.diagnostics) {
        c_.budget.kept += KeptBytes(DiagnosticKey(d).size());
      }
      l.source = full;
      c_.logs.push_back(std::move(l));
    }
    return base::Ok();
  }

  base::Status Nested(const std::string& full, EntryStream& in, int depth) {
    if (depth >= 1) {
      return base::Fail(fmt::format(
          "archive {} is inside another archive within the material: move its logs up one level",
          base::Quote(full)));
    }
    auto content = ReadAtMost(in, static_cast<size_t>(limits_.max_nested));
    if (!content)
      return base::Fail(base::Wrapf(content.error(), "reading {}: {}", base::Quote(full)));
    if (content->size() > static_cast<size_t>(limits_.max_nested)) {
      return base::Fail(fmt::format(
          "archive {} is larger than {} MiB: add its logs to the material's archive directly",
          base::Quote(full), limits_.max_nested >> 20));
    }
    Format format = DetectBytes(*content);
    if (format == Format::kNone || IsBinlog(*content)) {
      MemoryStream bytes(*content);
      return LogEntry(full, bytes);
    }
    return WalkBytes(*content, format, WalkLimits(limits_), Visitor(depth + 1, full + "/"));
  }

  const Limits& limits_;
  Collected c_;
};

std::vector<Diagnostic> Fold(std::vector<Diagnostic> in) {
  std::vector<Diagnostic> kept;
  std::unordered_map<std::string, size_t> index;
  for (auto& d : in) {
    auto [it, fresh] = index.emplace(DiagnosticKey(d), kept.size());
    if (fresh) {
      d.occurrences = std::max<int64_t>(d.occurrences, 1);
      kept.push_back(std::move(d));
      continue;
    }
    Diagnostic& k = kept[it->second];
    k.occurrences += std::max<int64_t>(d.occurrences, 1);
    k.logs.insert(k.logs.end(), d.logs.begin(), d.logs.end());
    std::sort(k.logs.begin(), k.logs.end());
    k.logs.erase(std::unique(k.logs.begin(), k.logs.end()), k.logs.end());
  }
  std::sort(kept.begin(), kept.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return std::tie(a.code, a.file, a.line, a.column, a.project, a.severity, a.message) <
           std::tie(b.code, b.file, b.line, b.column, b.project, b.severity, b.message);
  });
  return kept;
}

Summary Count(const std::vector<Diagnostic>& folded) {
  Summary s;
  for (const auto& d : folded) {
    (d.severity == "error" ? s.errors : s.warnings)++;
    if (!d.code.empty()) s.by_code[d.code]++;
  }
  return s;
}

Report NewReport(std::vector<ParsedLog> logs) {
  Report r;
  std::vector<Diagnostic> combined;
  for (size_t i = 0; i < logs.size(); ++i) {
    ParsedLog& p = logs[i];
    Log log;
    for (const auto& d : p.diagnostics) {
      (d.severity == "error" ? log.parsed.errors : log.parsed.warnings) +=
          std::max<int64_t>(d.occurrences, 1);
    }
    std::vector<Diagnostic> folded = Fold(std::move(p.diagnostics));
    for (auto& d : folded) d.logs = {static_cast<int64_t>(i)};
    if (r.tool.name.empty()) r.tool = p.tool;
    log.summary = Count(folded);
    log.source = std::move(p.source);
    log.solution = std::move(p.solution);
    log.format = std::move(p.format);
    log.tool = std::move(p.tool);
    log.result = std::move(p.result);
    log.reported = p.reported;
    r.logs.push_back(std::move(log));
    std::move(folded.begin(), folded.end(), std::back_inserter(combined));
  }
  r.diagnostics = Fold(std::move(combined));
  r.summary = Count(r.diagnostics);
  return r;
}

base::Result<Report> ParseSingle(EntryStream& in, const Limits& limits) {
  auto logs = TRY(ParseLog(in, limits, /*whole_input=*/true));
  if (logs.empty()) return base::Fail(kErrNoBuildLog);
  return NewReport(std::move(logs));
}

template <class Walk>
base::Result<Report> ParseArchive(const Limits& limits, Walk&& walk) {
  ArchiveReader reader(limits);
  auto st = walk(reader.Visitor(0, ""));
  if (!st) return base::Fail(base::Wrap("reading build log archive", st.error()));
  Collected& c = reader.collected();
  if (c.logs.empty()) return base::Fail(kErrNoBuildLog);
  std::stable_sort(c.logs.begin(), c.logs.end(),
                   [](const ParsedLog& a, const ParsedLog& b) { return a.source < b.source; });
  std::sort(c.skipped.begin(), c.skipped.end());
  Report r = NewReport(std::move(c.logs));
  r.skipped = std::move(c.skipped);
  return r;
}

base::Json ToolJSON(const Tool& t) {
  base::Json j = {{"name", t.name}};
  if (!t.version.empty()) j["version"] = t.version;
  return j;
}

base::Json CountsJSON(const Counts& c) { return {{"warnings", c.warnings}, {"errors", c.errors}}; }

base::Json SummaryJSON(const Summary& s) {
  base::Json by_code = base::Json::object();
  for (const auto& [k, v] : s.by_code) by_code[k] = v;
  return {{"warnings", s.warnings}, {"errors", s.errors}, {"by_code", std::move(by_code)}};
}

base::Json DiagnosticJSON(const Diagnostic& d) {
  base::Json j = base::Json::object();
  j["severity"] = d.severity;
  if (!d.code.empty()) j["code"] = d.code;
  j["message"] = d.message;
  if (!d.file.empty()) j["file"] = d.file;
  if (d.line != 0) j["line"] = d.line;
  if (d.column != 0) j["column"] = d.column;
  if (!d.project.empty()) j["project"] = d.project;
  j["occurrences"] = d.occurrences;
  j["logs"] = d.logs;
  return j;
}

}  // namespace

base::Json Report::JSON() const {
  base::Json j = base::Json::object();
  j["tool"] = ToolJSON(tool);
  base::Json list = base::Json::array();
  for (const auto& l : logs) {
    base::Json x = base::Json::object();
    if (!l.source.empty()) x["source"] = l.source;
    if (!l.solution.empty()) x["solution"] = l.solution;
    x["format"] = l.format;
    x["tool"] = ToolJSON(l.tool);
    if (!l.result.empty()) x["result"] = l.result;
    x["summary"] = SummaryJSON(l.summary);
    x["parsed"] = CountsJSON(l.parsed);
    if (l.reported) x["reported"] = CountsJSON(*l.reported);
    list.push_back(std::move(x));
  }
  j["logs"] = std::move(list);
  if (!skipped.empty()) j["skipped"] = skipped;
  j["summary"] = SummaryJSON(summary);
  base::Json diags = base::Json::array();
  for (const auto& d : diagnostics) diags.push_back(DiagnosticJSON(d));
  j["diagnostics"] = std::move(diags);
  return j;
}

// The limits for an input of `bytes`: what its binary logs may copy grows
// with it from 64 MiB, and the longest text line from 8 MiB, so that a few
// compressed kilobytes cannot unfold into lines that take a gigabyte to hold
// and to match.
Limits ForInput(Limits limits, int64_t bytes) {
  constexpr int64_t kCopiesFloor = int64_t{64} << 20;
  constexpr size_t kLineFloor = size_t{8} << 20;
  constexpr int64_t kKeptFloor = int64_t{32} << 20;
  bytes = std::min<int64_t>(std::max<int64_t>(bytes, 0), int64_t{1} << 40);
  limits.max_copies = std::min(limits.max_copies, kCopiesFloor + 4 * bytes);
  limits.max_line = std::min(limits.max_line, kLineFloor + 16 * static_cast<size_t>(bytes));
  limits.max_kept = std::min(limits.max_kept, kKeptFloor + 2 * bytes);
  return limits;
}

base::Result<Report> Parse(std::string_view bytes, const Limits& given) {
  const Limits limits = ForInput(given, static_cast<int64_t>(bytes.size()));
  MemoryStream in(bytes);
  if (IsBinlog(bytes.substr(0, kPeekBytes))) return ParseSingle(in, limits);
  Format format = DetectBytes(bytes);
  if (format == Format::kNone) return ParseSingle(in, limits);
  return ParseArchive(limits, [&](const EntryFunc& visit) {
    return WalkBytes(bytes, format, WalkLimits(limits), visit);
  });
}

base::Result<Report> ParseFile(const std::filesystem::path& path, const Limits& given) {
  auto file = FileByteStream::Open(path);
  if (!file) return base::Fail(base::Wrap("can't open the file", file.error()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const Limits limits = ForInput(given, ec ? given.max_copies : static_cast<int64_t>(size));
  PeekStream in(**file, 4096);
  std::string head(TRY(in.Peek(512)));
  if (IsBinlog(head)) return ParseSingle(in, limits);
  auto format = DetectPathByMagic(path);
  if (!format) {
    return base::Fail(base::Wrapf(format.error(), "inspecting {}: {}", base::Quote(path.string())));
  }
  if (*format == Format::kNone) return ParseSingle(in, limits);
  return ParseArchive(limits, [&](const EntryFunc& visit) {
    return WalkPath(path, *format, WalkLimits(limits), visit);
  });
}

}  // namespace qb::materials::buildlog
