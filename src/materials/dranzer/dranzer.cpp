#include "materials/dranzer/dranzer.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/gotext.h"
#include "materials/archive/archive_reader.h"
#include "materials/readers/byte_streams.h"
#include "materials/readers/pattern_match.h"
#include "materials/readers/text_clean.h"

namespace qb::materials::dranzer {

const base::Error kErrNoDranzerReport = base::Error::New("no dranzer report found");

namespace {

struct Patterns {
  RE2 version{R"((?i)Test Engine Version:\s*\$Rev:\s*([0-9]+))"};
  RE2 counter{R"(^Number of (.+?)\s{2,}([0-9]+)$)"};
  RE2 object{R"(^Testing COM Object - (\{[^}]+\}|[0-9A-Fa-f-]+)\s*(.*)$)"};
  RE2 invocation{
      R"(^Invok(?:ing|ed) (?:Method|Property Get|Property Put Reference|Property Put)\s+-\s+(.+)$)"};
  RE2 access_violation{R"(^(.+?) at (0x[0-9A-Fa-f]+) :Bad (read|write) on (0x[0-9A-Fa-f]+)$)"};
  RE2 exception{R"(^(.+?) \(code ([0-9A-Fa-f]+)\) at (0x[0-9A-Fa-f]+)$)"};
  RE2 class_line{R"(^(\{[^}]+\})-(.*)$)"};
  RE2 error{R"(^ERROR - (.*?)\s*\((0x[0-9A-Fa-f]+)\)\s*$)"};
  RE2 metadata{R"(^([A-Za-z][A-Za-z .]+?)\s*:\s*(.*)$)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

bool IsSeparatorLine(std::string_view line) {
  while (!line.empty() && (line.front() == '*' || line.front() == ' ')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '*' || line.back() == ' ')) line.remove_suffix(1);
  return line.empty() || base::AsciiLower(line) == "access violation";
}

struct WellKnown {
  std::string_view key;
  int64_t Summary::*field;
};
constexpr WellKnown kWellKnown[] = {
    {"com_objects", &Summary::object_count},
    {"com_objects_with_kill_bit", &Summary::kill_bit},
    {"com_objects_passed_test", &Summary::passed},
    {"com_objects_failed_test", &Summary::failed},
    {"com_objects_hung_during_test", &Summary::hung},
};

void ApplyCounter(Summary& s, const std::string& key, int64_t value) {
  s.counters[key] = value;
  for (const auto& w : kWellKnown) {
    if (w.key == key) s.*w.field = value;
  }
}

base::Json ToolJSON(const Tool& t) {
  base::Json j = {{"name", t.name}};
  if (!t.version.empty()) j["version"] = t.version;
  return j;
}

base::Json SummaryJSON(const Summary& s) {
  base::Json j = {{"object_count", s.object_count},
                  {"kill_bit_count", s.kill_bit},
                  {"passed_count", s.passed},
                  {"failed_count", s.failed},
                  {"hung_count", s.hung}};
  if (!s.counters.empty()) {
    base::Json c = base::Json::object();
    for (const auto& [k, v] : s.counters) c[k] = v;
    j["counters"] = std::move(c);
  }
  return j;
}

void PutIf(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void WriteReportFields(const Report& r, base::Json& j) {
  PutIf(j, "source", r.source);
  j["tool"] = ToolJSON(r.tool);
  base::Json objects = base::Json::array();
  for (const auto& o : r.objects) {
    base::Json x = base::Json::object();
    PutIf(x, "source", o.source);
    PutIf(x, "clsid", o.clsid);
    PutIf(x, "description", o.description);
    if (!o.metadata.empty()) {
      base::Json m = base::Json::object();
      for (const auto& [k, v] : o.metadata) m[k] = v;
      x["metadata"] = std::move(m);
    }
    objects.push_back(std::move(x));
  }
  j["objects"] = std::move(objects);
  base::Json findings = base::Json::array();
  for (const auto& f : r.findings) {
    base::Json x = base::Json::object();
    PutIf(x, "source", f.source);
    PutIf(x, "clsid", f.clsid);
    PutIf(x, "class_name", f.class_name);
    PutIf(x, "method", f.method);
    PutIf(x, "error_code", f.error_code);
    PutIf(x, "error_message", f.error_message);
    PutIf(x, "address", f.address);
    PutIf(x, "access_type", f.access_type);
    findings.push_back(std::move(x));
  }
  j["findings"] = std::move(findings);
  j["summary"] = SummaryJSON(r.summary);
  j["raw"] = r.raw;
}

Bundle NewBundle(std::vector<Report> reports) {
  Bundle b;
  for (auto& r : reports) {
    if (b.tool.version.empty()) b.tool.version = r.tool.version;
    for (auto& o : r.objects) {
      o.source = r.source;
      b.objects.push_back(o);
    }
    for (auto& f : r.findings) {
      f.source = r.source;
      b.findings.push_back(f);
    }
    for (const auto& [k, v] : r.summary.counters) b.summary.counters[k] += v;
    if (r.source.empty()) {
      b.raw += r.raw;
    } else {
      std::string_view text = r.raw;
      if (text.ends_with('\n')) text.remove_suffix(1);
      b.raw += fmt::format("===== {} =====\n{}\n", r.source, text);
    }
    b.reports.push_back({r.source, r.tool, r.summary});
  }
  for (const auto& w : kWellKnown) {
    auto it = b.summary.counters.find(std::string(w.key));
    if (it != b.summary.counters.end()) b.summary.*w.field = it->second;
  }
  return b;
}

materials::Limits WalkLimits(const Limits& l) {
  return {.max_entries = l.max_entries, .max_total_size = l.max_bytes};
}

base::Result<std::string> ReadEntry(EntryStream& in, const Limits& l) {
  // The walk's byte limit strikes first; the cap only bounds the buffer.
  auto bytes = ReadAtMost(in, static_cast<size_t>(l.max_bytes));
  if (!bytes) return base::Fail(base::Wrap("reading entry", bytes.error()));
  return bytes;
}

}  // namespace

namespace detail {

std::string NormalizeKey(std::string_view name) {
  std::string lower = base::AsciiLower(TrimASCIISpace(name));
  std::erase(lower, '.');
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && !IsSpace(rest[n])) ++n;
    if (n == 0) break;
    if (!out.empty()) out += '_';
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace detail

bool Report::LooksLikeDranzer() const {
  return !tool.version.empty() || !objects.empty() || !findings.empty() ||
         !summary.counters.empty();
}

base::Json Report::JSON() const {
  base::Json j = base::Json::object();
  WriteReportFields(*this, j);
  return j;
}

base::Json Bundle::JSON() const {
  base::Json j = base::Json::object();
  WriteReportFields(*this, j);
  base::Json list = base::Json::array();
  for (const auto& e : reports) {
    base::Json x = base::Json::object();
    PutIf(x, "source", e.source);
    x["tool"] = ToolJSON(e.tool);
    x["summary"] = SummaryJSON(e.summary);
    list.push_back(std::move(x));
  }
  j["reports"] = std::move(list);
  return j;
}

Report Parse(std::string_view bytes) {
  const Patterns& p = P();
  Report r;
  r.raw = CleanUTF8(bytes, "");
  std::string_view text = r.raw;
  if (auto g = MatchGroups(p.version, text)) r.tool.version = std::string((*g)[1]);

  std::optional<size_t> object;   // index into r.objects
  std::optional<size_t> pending;  // index into r.findings
  std::string method;
  auto add_finding = [&](Finding f, bool from_object) {
    if (from_object && object) {
      f.clsid = r.objects[*object].clsid;
      f.class_name = r.objects[*object].description;
    }
    r.findings.push_back(std::move(f));
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw_line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // "\r\n" becomes "\n"; a lone "\r" stays and is trimmed with the blanks.
    std::string_view line = TrimASCIISpace(raw_line);
    if (IsSeparatorLine(line)) continue;
    if (auto g = MatchGroups(p.counter, line)) {
      int64_t v = 0;
      auto digits = (*g)[2];
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc()) ApplyCounter(r.summary, detail::NormalizeKey((*g)[1]), v);
      continue;
    }
    if (auto g = MatchGroups(p.object, line)) {
      r.objects.push_back({"", std::string((*g)[1]), std::string(TrimASCIISpace((*g)[2])), {}});
      object = r.objects.size() - 1;
      method.clear();
      pending.reset();
      continue;
    }
    if (auto g = MatchGroups(p.invocation, line)) {
      method = std::string(TrimASCIISpace((*g)[1]));
      continue;
    }
    if (auto g = MatchGroups(p.access_violation, line)) {
      Finding f;
      f.method = method;
      f.error_message = std::string(TrimASCIISpace((*g)[1]));
      f.address = std::string((*g)[2]);
      f.access_type = std::string((*g)[3]);
      add_finding(std::move(f), true);
      continue;
    }
    if (auto g = MatchGroups(p.exception, line)) {
      Finding f;
      f.method = method;
      f.error_message = std::string(TrimASCIISpace((*g)[1]));
      f.error_code = "0x" + std::string((*g)[2]);
      f.address = std::string((*g)[3]);
      add_finding(std::move(f), true);
      continue;
    }
    if (auto g = MatchGroups(p.class_line, line)) {
      Finding f;
      f.clsid = std::string((*g)[1]);
      f.class_name = std::string(TrimASCIISpace((*g)[2]));
      r.findings.push_back(std::move(f));
      pending = r.findings.size() - 1;
      continue;
    }
    if (auto g = MatchGroups(p.error, line)) {
      if (pending) {
        r.findings[*pending].error_message = std::string((*g)[1]);
        r.findings[*pending].error_code = std::string((*g)[2]);
        pending.reset();
      } else {
        Finding f;
        f.error_message = std::string((*g)[1]);
        f.error_code = std::string((*g)[2]);
        add_finding(std::move(f), true);
      }
      continue;
    }
    if (line.starts_with("Test Engine Version")) {
      object.reset();
      continue;
    }
    if (object) {
      if (auto g = MatchGroups(p.metadata, line)) {
        r.objects[*object].metadata[detail::NormalizeKey((*g)[1])] =
            std::string(TrimASCIISpace((*g)[2]));
      }
    }
  }
  return r;
}

base::Result<Bundle> ParseBundle(std::string_view bytes, const Limits& limits) {
  Format format = DetectBytes(bytes);
  if (format == Format::kNone) return NewBundle({Parse(bytes)});
  std::vector<Report> reports;
  auto st = WalkBytes(bytes, format, WalkLimits(limits),
                      [&](std::string_view name, EntryStream& in) -> base::Status {
                        std::string content = TRY(ReadEntry(in, limits));
                        Report r = Parse(content);
                        if (!r.LooksLikeDranzer()) return base::Ok();
                        r.source = std::string(name);
                        reports.push_back(std::move(r));
                        return base::Ok();
                      });
  if (!st) return base::Fail(base::Wrap("reading dranzer archive", st.error()));
  if (reports.empty()) return base::Fail(kErrNoDranzerReport);
  std::stable_sort(reports.begin(), reports.end(),
                   [](const Report& a, const Report& b) { return a.source < b.source; });
  return NewBundle(std::move(reports));
}

base::Result<Inspection> Inspect(const std::filesystem::path& path, const Limits& limits) {
  auto format = DetectPathByMagic(path);
  if (!format) {
    return base::Fail(base::Wrapf(format.error(), "inspecting {}: {}", base::Quote(path.string())));
  }
  if (*format != Format::kNone) {
    Inspection out;
    std::string first_versioned;  // entry name of the version kept
    auto st =
        WalkPath(path, *format, WalkLimits(limits),
                 [&](std::string_view name, EntryStream& in) -> base::Status {
                   std::string content = TRY(ReadEntry(in, limits));
                   Report r = Parse(content);
                   if (!r.LooksLikeDranzer()) return base::Ok();
                   ++out.reports;
                   if (!r.tool.version.empty() && (out.version.empty() || name < first_versioned)) {
                     out.version = r.tool.version;
                     first_versioned = std::string(name);
                   }
                   return base::Ok();
                 });
    if (!st) return base::Fail(base::Wrap("reading dranzer archive", st.error()));
    if (out.reports == 0) return base::Fail(kErrNoDranzerReport);
    return out;
  }
  auto f = FileByteStream::Open(path);
  if (!f) return base::Fail(base::Wrap("can't open the file", f.error()));
  // One report is read whole; a bound keeps a huge file from filling memory.
  auto bytes = ReadAtMost(**f, static_cast<size_t>(limits.max_single_file));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  if (bytes->size() > static_cast<size_t>(limits.max_single_file)) {
    return base::Fail(fmt::format("dranzer report {} is larger than {} MiB",
                                  base::Quote(path.string()), limits.max_single_file >> 20));
  }
  Report r = Parse(*bytes);
  if (!r.LooksLikeDranzer()) return base::Fail(kErrNoDranzerReport);
  return Inspection{1, r.tool.version};
}

}  // namespace qb::materials::dranzer
