#include "trace/state/ledger.h"

#include <string>

#include "base/hex16.h"
#include "trace/git/json_fields.h"
#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/store.h"

namespace qb::trace::state {

namespace fs = std::filesystem;

std::string LedgerTimestamp(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

namespace {

void AppendStrings(std::string& out, std::string_view key, const std::vector<std::string>& list,
                   const std::vector<uint64_t>& keys) {
  out += '"';
  out += key;
  out += "\":[";
  // A fingerprint needs no escape: its quoted text and comma are written in
  // place (a commit's entries are thousands of them, and the writer's call
  // for each was most of their cost); any other text goes to the writer.
  constexpr size_t kStep = 19;
  size_t at = out.size();
  out.resize(at + list.size() * kStep);
  char* p = out.data() + at;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& text = list[i];
    uint64_t key_of_text;
    if (base::ReadHex16(text, key_of_text)) {
      p[0] = '"';
      std::memcpy(p + 1, text.data(), 16);
      p[17] = '"';
      p[18] = ',';
      p += kStep;
      continue;
    }
    out.resize(size_t(p - out.data()));
    git::AppendJSONString(out, text);
    out += ',';
    at = out.size();
    out.resize(at + (list.size() - i - 1) * kStep);
    p = out.data() + at;
  }
  // Then the keys, each as its quoted hex digits and a comma.
  out.resize(size_t(p - out.data()) + keys.size() * kStep);
  p = out.data() + out.size() - keys.size() * kStep;
  for (uint64_t k : keys) {
    p[0] = '"';
    base::WriteHex16(k, p + 1);
    p[17] = '"';
    p[18] = ',';
    p += kStep;
  }
  out.resize(size_t(p - out.data()));
  if (list.empty() && keys.empty())
    out += ']';
  else
    out.back() = ']';  // over the last comma
}

void AppendLineSet(std::string& out, const LineSet& s) {
  const bool added = !s.added.empty() || !s.added_keys.empty();
  const bool removed = !s.removed.empty() || !s.removed_keys.empty();
  out += '{';
  if (added) AppendStrings(out, "added", s.added, s.added_keys);
  if (added && removed) out += ',';
  if (removed) AppendStrings(out, "removed", s.removed, s.removed_keys);
  out += '}';
}

}  // namespace

namespace {

// EncodeLedgerEntry(e) with `settled` in place of e.settled, appended to
// `out`: a commit's entries are written from the caller's lists, not from
// copies of their thousands of fingerprints.
void AppendLedgerEntry(std::string& out, const LedgerEntry& e, const LineSet& settled);

}  // namespace

std::string EncodeLedgerEntry(const LedgerEntry& e) {
  std::string out;
  AppendLedgerEntry(out, e, e.settled);
  return out;
}

namespace {

// Written member by member as the compact JSON writer would (the strings
// through its escaping): a commit's entries hold thousands of
// fingerprints, and building a tree of them cost more than the rest of
// the commit hook's ledger work.
void AppendLedgerEntry(std::string& out, const LedgerEntry& e, const LineSet& settled) {
  const size_t start = out.size();
  size_t fingerprints = e.lines.added.size() + e.lines.removed.size() + settled.added.size() +
                        settled.removed.size() + e.lines.added_keys.size() +
                        e.lines.removed_keys.size() + settled.added_keys.size() +
                        settled.removed_keys.size();
  out.reserve(start + 128 + e.session_id.size() + e.file.size() + e.consumed_by.size() +
              e.ranges.size() * 48 + fingerprints * 19);
  auto key = [&](std::string_view k) {
    out += out.size() > start + 1 ? ",\"" : "\"";
    out += k;
    out += "\":";
  };
  auto number = [&](int64_t v) { out += std::to_string(v); };
  out += '{';
  if (!e.session_id.empty()) {
    key("session_id");
    git::AppendJSONString(out, e.session_id);
  }
  key("file");
  git::AppendJSONString(out, e.file);
  key("ranges");
  if (e.ranges.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < e.ranges.size(); ++i) {
      const LineRange& r = e.ranges[i];
      out += i ? ",{\"start\":" : "{\"start\":";
      number(r.start);
      out += ",\"end\":";
      number(r.end);
      if (!r.attribution.empty()) {
        out += ",\"attribution\":";
        git::AppendJSONString(out, r.attribution);
      }
      out += '}';
    }
    out += ']';
  }
  if (!e.recorded_at.empty()) {
    key("recorded_at");
    git::AppendJSONString(out, e.recorded_at);
  }
  if (!e.consumed_by.empty()) {
    key("consumed_by");
    git::AppendJSONString(out, e.consumed_by);
  }
  if (e.consumed_seq != 0) {
    key("consumed_seq");
    number(e.consumed_seq);
  }
  if (e.has_lines) {
    key("lines");
    AppendLineSet(out, e.lines);
  }
  if (e.lines_added != 0) {
    key("lines_added");
    number(e.lines_added);
  }
  if (e.lines_removed != 0) {
    key("lines_removed");
    number(e.lines_removed);
  }
  if (e.has_settled) {
    key("settled");
    AppendLineSet(out, settled);
  }
  out += "}\n";
}

}  // namespace

// Store operations.

fs::path Store::LedgerPath(std::string_view session_id) const {
  return TraceDir() / "ai-lines" / (SanitizeID(session_id) + ".jsonl");
}

base::Status Store::AppendEntries(std::string_view session_id,
                                  const std::vector<LedgerEntry>& entries) const {
  if (entries.empty()) return base::Ok();
  auto dir = EnsureDir("ai-lines");
  if (!dir) return base::Fail(base::Wrap("create ai-lines dir", dir.error()));
  // All entries in one write: whole lines are the unit that readers and
  // concurrent writers agree on, and one O_APPEND write keeps each of them
  // whole, where a write per entry cost a commit of many files an open and
  // a close each.
  std::string lines;
  for (const auto& e : entries) AppendLedgerEntry(lines, e, e.settled);
  return AppendWhole(LedgerPath(session_id), lines);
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
  std::vector<std::string> files;
  for (const auto& [file, lines] : settled) files.push_back(file);
  return MarkCommitted(session_id, commit_sha, settled, LoadOpenWork(session_id, files).pending);
}

base::Status Store::MarkCommitted(std::string_view session_id, std::string_view commit_sha,
                                  const std::map<std::string, LineSet>& settled,
                                  const std::map<std::string, PendingEdit>& pending) const {
  if (commit_sha.empty() || settled.empty() || pending.empty()) return base::Ok();
  // All entries in one write, as AppendEntries does, sized once.
  std::string text;
  size_t room = 0;
  for (const auto& [file, lines] : settled)
    room += 256 + file.size() +
            (lines.added.size() + lines.removed.size() + lines.added_keys.size() +
             lines.removed_keys.size()) *
                19;
  text.reserve(room);
  LedgerEntry e;
  e.session_id = std::string(session_id);
  e.consumed_by = std::string(commit_sha);
  e.has_settled = true;
  for (const auto& [file, lines] : settled) {  // std::map: ascending
    auto it = pending.find(file);
    if (it == pending.end()) continue;
    e.file = file;
    e.recorded_at = LedgerTimestamp(it->second.at);
    e.consumed_seq = it->second.seq;
    AppendLedgerEntry(text, e, lines);
  }
  if (text.empty()) return base::Ok();
  auto dir = EnsureDir("ai-lines");
  if (!dir) return base::Fail(base::Wrap("create ai-lines dir", dir.error()));
  return AppendWhole(LedgerPath(session_id), text);
}

}  // namespace qb::trace::state
