#include "trace/state/ledger.h"

#include <algorithm>

#include "trace/git/json_fields.h"
#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/store.h"

namespace qb::trace::state {

namespace fs = std::filesystem;
using git::ReadMember;

void LineCounts::Add(std::string_view text) {
  ++counts_[std::string(text)];
  ++total_;
}

bool LineCounts::Take(std::string_view text) {
  auto it = counts_.find(std::string(text));
  if (it == counts_.end()) return false;
  if (--it->second == 0) counts_.erase(it);
  --total_;
  return true;
}

size_t LineCounts::Count(std::string_view text) const {
  auto it = counts_.find(std::string(text));
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> LineCounts::Missing(const LineCounts* other) const {
  std::vector<std::string> out;
  for (const auto& [text, n] : counts_) {
    size_t have = other ? other->Count(text) : 0;
    for (size_t i = have; i < n; ++i) out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

LineTotals AILineAttribution::GeneratedLines(
    const std::function<bool(const std::string&)>& exclude) const {
  LineTotals t;
  for (const auto& [file, g] : generated) {
    if (exclude && exclude(file)) continue;
    t.added += g.added;
    t.removed += g.removed;
  }
  return t;
}

std::string LedgerTimestamp(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

namespace {

base::Json LineSetJSON(const LineSet& s) {
  base::Json j = base::Json::object();
  if (!s.added.empty()) j["added"] = s.added;
  if (!s.removed.empty()) j["removed"] = s.removed;
  return j;
}

base::Status ReadLineSet(const nlohmann::json& v, LineSet& out) {
  TRY(git::RequireObject(v, "line set"));
  if (v.is_null()) return base::Ok();
  TRY(ReadMember(v, "added", out.added));
  TRY(ReadMember(v, "removed", out.removed));
  return base::Ok();
}

}  // namespace

std::string EncodeLedgerEntry(const LedgerEntry& e) {
  base::Json j = base::Json::object();
  if (!e.session_id.empty()) j["session_id"] = e.session_id;
  j["file"] = e.file;
  if (e.ranges.empty()) {
    j["ranges"] = nullptr;
  } else {
    base::Json ranges = base::Json::array();
    for (const auto& r : e.ranges) {
      base::Json o = base::Json::object();
      o["start"] = r.start;
      o["end"] = r.end;
      if (!r.attribution.empty()) o["attribution"] = r.attribution;
      ranges.push_back(std::move(o));
    }
    j["ranges"] = std::move(ranges);
  }
  if (!e.recorded_at.empty()) j["recorded_at"] = e.recorded_at;
  if (!e.consumed_by.empty()) j["consumed_by"] = e.consumed_by;
  if (e.consumed_seq != 0) j["consumed_seq"] = e.consumed_seq;
  if (e.has_lines) j["lines"] = LineSetJSON(e.lines);
  if (e.lines_added != 0) j["lines_added"] = e.lines_added;
  if (e.lines_removed != 0) j["lines_removed"] = e.lines_removed;
  if (e.has_settled) j["settled"] = LineSetJSON(e.settled);
  return git::DumpJSON(j, -1) + "\n";
}

base::Result<LedgerEntry> DecodeLedgerEntry(std::string_view line) {
  auto j = TRY(git::ParseJSONValue(line));
  if (!j.is_object()) return base::Fail("ledger entry is not a JSON object");
  LedgerEntry e;
  TRY(ReadMember(j, "session_id", e.session_id));
  TRY(ReadMember(j, "file", e.file));
  if (auto it = j.find("ranges"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("ranges is not a list");
    for (const auto& r : *it) {
      if (!r.is_object()) return base::Fail("range is not an object");
      LineRange lr;
      TRY(ReadMember(r, "start", lr.start));
      TRY(ReadMember(r, "end", lr.end));
      TRY(ReadMember(r, "attribution", lr.attribution));
      e.ranges.push_back(std::move(lr));
    }
    e.has_ranges = true;
  }
  TRY(ReadMember(j, "recorded_at", e.recorded_at));
  TRY(ReadMember(j, "consumed_by", e.consumed_by));
  TRY(ReadMember(j, "consumed_seq", e.consumed_seq));
  if (auto it = j.find("lines"); it != j.end() && !it->is_null()) {
    e.has_lines = true;
    TRY(ReadLineSet(*it, e.lines));
  }
  TRY(ReadMember(j, "lines_added", e.lines_added));
  TRY(ReadMember(j, "lines_removed", e.lines_removed));
  if (auto it = j.find("settled"); it != j.end() && !it->is_null()) {
    e.has_settled = true;
    TRY(ReadLineSet(*it, e.settled));
  }
  return e;
}

namespace {

void Settle(AILineAttribution& a, const std::string& file, const LedgerEntry& e) {
  if (!e.has_settled) return;
  auto it = a.open.find(file);
  if (it == a.open.end()) return;
  for (const auto& fp : e.settled.added) it->second.added.Take(fp);
  for (const auto& fp : e.settled.removed) it->second.removed.Take(fp);
}

void ApplyEdit(AILineAttribution& a, const std::string& file, const LedgerEntry& e) {
  a.written[file].AddAll(e.lines.added);
  a.erased[file].AddAll(e.lines.removed);
  OpenLines& open = a.open[file];
  // Removals first: a line an edit both removes and adds, and that was not
  // open before, ends neither open-added nor open-removed.
  for (const auto& x : e.lines.removed)
    if (!open.added.Take(x)) open.removed.Add(x);
  for (const auto& y : e.lines.added)
    if (!open.removed.Take(y)) open.added.Add(y);
  if (e.lines_added != 0 || e.lines_removed != 0) {
    LineTotals& t = a.generated[file];
    t.added += e.lines_added;
    t.removed += e.lines_removed;
  }
}

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

AILineAttribution ReplayLedger(std::string_view session_id, std::string_view bytes) {
  AILineAttribution a;
  a.session_id = std::string(session_id);
  std::map<std::string, PendingEdit> last_edit, ranges_only;
  int64_t seq = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? bytes.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (Blank(line)) continue;
    auto decoded = DecodeLedgerEntry(line);
    if (!decoded) continue;  // no number: see the header
    LedgerEntry& e = *decoded;
    if (!e.session_id.empty()) a.session_id = e.session_id;
    int64_t n = ++seq;
    if (!e.consumed_by.empty()) {
      auto it = ranges_only.find(e.file);
      if (it != ranges_only.end() && (e.consumed_seq == 0 || e.consumed_seq >= it->second.seq))
        ranges_only.erase(it);
      Settle(a, e.file, e);
      continue;
    }
    if (e.has_settled) {
      Settle(a, e.file, e);
      continue;
    }
    auto& ranges = a.files[e.file];
    ranges.insert(ranges.end(), e.ranges.begin(), e.ranges.end());
    if (e.has_lines)
      ApplyEdit(a, e.file, e);
    else
      a.legacy[e.file] = true;
    auto at = base::ParseRFC3339(e.recorded_at);
    if (!at) continue;
    last_edit[e.file] = {*at, n};
    if (!e.has_lines) ranges_only[e.file] = {*at, n};
  }
  for (const auto& [file, edit] : last_edit) {
    auto open = a.open.find(file);
    if (ranges_only.contains(file) || (open != a.open.end() && !open->second.Empty()))
      a.pending[file] = edit;
  }
  return a;
}

// Store operations.

fs::path Store::LedgerPath(std::string_view session_id) const {
  return TraceDir() / "ai-lines" / (SanitizeID(session_id) + ".jsonl");
}

base::Status Store::AppendEntries(std::string_view session_id,
                                  const std::vector<LedgerEntry>& entries) const {
  if (entries.empty()) return base::Ok();
  auto dir = EnsureDir("ai-lines");
  if (!dir) return base::Fail(base::Wrap("create ai-lines dir", dir.error()));
  fs::path path = LedgerPath(session_id);
  // Each entry is its own write: a line is the unit that readers and
  // concurrent writers agree on.
  for (const auto& e : entries) TRY(AppendWhole(path, EncodeLedgerEntry(e)));
  return base::Ok();
}

base::Status Store::RecordLineRanges(std::string_view session_id, std::string_view file,
                                     const std::vector<LineRange>& ranges) const {
  return RecordLineRangesAt(session_id, file, ranges, Now());
}

base::Status Store::RecordLineRangesAt(std::string_view session_id, std::string_view file,
                                       const std::vector<LineRange>& ranges,
                                       base::TimePoint at) const {
  LedgerEntry e;
  e.session_id = std::string(session_id);
  e.file = std::string(file);
  e.ranges = ranges;
  e.recorded_at = LedgerTimestamp(at);
  return AppendEntries(session_id, {e});
}

base::Status Store::RecordEdit(std::string_view session_id, std::string_view file,
                               const EditRecord& edit) const {
  return RecordEditAt(session_id, file, edit, Now());
}

base::Status Store::RecordEditAt(std::string_view session_id, std::string_view file,
                                 const EditRecord& edit, base::TimePoint at) const {
  LedgerEntry e;
  e.session_id = std::string(session_id);
  e.file = std::string(file);
  e.ranges = edit.ranges;
  e.recorded_at = LedgerTimestamp(at);
  e.has_lines = true;
  e.lines = edit.lines;
  e.lines_added = edit.added_count;
  e.lines_removed = edit.removed_count;
  return AppendEntries(session_id, {e});
}

base::Status Store::SettleLines(std::string_view session_id, std::string_view file,
                                const LineSet& lines) const {
  if (lines.IsEmpty()) return base::Ok();
  LedgerEntry e;
  e.session_id = std::string(session_id);
  e.file = std::string(file);
  e.recorded_at = LedgerTimestamp(Now());
  e.has_settled = true;
  e.settled = lines;
  return AppendEntries(session_id, {e});
}

base::Status Store::MarkCommitted(std::string_view session_id, std::string_view commit_sha,
                                  const std::map<std::string, LineSet>& settled) const {
  if (commit_sha.empty() || settled.empty()) return base::Ok();
  AILineAttribution a = LoadAILineAttribution(session_id);
  if (a.pending.empty()) return base::Ok();
  std::vector<LedgerEntry> entries;
  for (const auto& [file, lines] : settled) {  // std::map: ascending
    auto it = a.pending.find(file);
    if (it == a.pending.end()) continue;
    LedgerEntry e;
    e.session_id = std::string(session_id);
    e.file = file;
    e.recorded_at = LedgerTimestamp(it->second.at);
    e.consumed_by = std::string(commit_sha);
    e.consumed_seq = it->second.seq;
    e.has_settled = true;
    e.settled = lines;
    entries.push_back(std::move(e));
  }
  return AppendEntries(session_id, entries);
}

AILineAttribution Store::LoadAILineAttribution(std::string_view session_id) const {
  auto bytes = ReadNoFollow(LedgerPath(session_id));
  if (!bytes) return ReplayLedger(session_id, "");
  return ReplayLedger(session_id, *bytes);
}

base::Result<std::vector<AILineAttribution>> Store::LoadAllAILineAttributions() const {
  std::vector<AILineAttribution> out;
  auto entries = TRY(layout::List(TraceDir() / "ai-lines"));
  for (const auto& e : entries) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".jsonl")) continue;
    AILineAttribution a = LoadAILineAttribution(e.name.substr(0, e.name.size() - 6));
    if (!a.files.empty()) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qb::trace::state
