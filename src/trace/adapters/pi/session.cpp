#include "trace/adapters/pi/session.h"

#include <algorithm>
#include <unordered_map>

#include "trace/adapters/json/lenient.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::pi {

namespace {

auto Failure(std::string_view what, int64_t line) {
  return base::Failf("parse Pi session: {} on line {}", what, line);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

// Lines are read with the lenient reader (the fast path: a session file can
// hold a million entries); usage numbers are read exactly later, for the
// selected branch only.
std::string TextMember(const base::Json& o, std::string_view key, bool* is_text = nullptr) {
  const base::Json* v = json::Member(o, key);
  if (is_text) *is_text = v && v->is_string();
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

base::Result<Header> DecodeHeader(std::string_view line, int64_t number, std::string_view expected,
                                  base::TimePoint& at) {
  auto j = json::Parse(line);
  if (!j || !j->is_object()) return Failure("invalid header JSON", number);
  Header h;
  h.id = TextMember(*j, "id");
  h.cwd = TextMember(*j, "cwd");
  h.timestamp = TextMember(*j, "timestamp");
  const base::Json* version = json::Member(*j, "version");
  bool v3 = version && version->is_number() && version->get<double>() == 3;
  if (TextMember(*j, "type") != "session" || !v3 || h.id.empty() || h.cwd.empty())
    return Failure("invalid v3 header", number);
  if (!expected.empty() && h.id != expected) return Failure("session ID mismatch", number);
  auto t = base::ParseRFC3339(h.timestamp);
  if (!t) return Failure("invalid header timestamp", number);
  at = *t;
  return h;
}

base::Status DecodeEntry(const base::Json& o, Entry& e) {
  if (!o.is_object()) return Failure("invalid JSON", e.line);
  e.type = TextMember(o, "type");
  if (e.type.empty()) return Failure("missing entry type", e.line);
  e.id = TextMember(o, "id");
  if (e.id.empty()) return Failure("missing entry ID", e.line);
  const base::Json* parent = json::Member(o, "parentId");
  if (!parent) return Failure("missing parent ID", e.line);
  if (parent->is_string()) {
    e.has_parent = true;
    e.parent_id = parent->get<std::string>();
  } else if (!parent->is_null()) {
    return Failure("invalid parent ID", e.line);
  }
  e.timestamp = TextMember(o, "timestamp");
  if (e.timestamp.empty()) return Failure("missing entry timestamp", e.line);
  if (!base::ParseRFC3339(e.timestamp)) return Failure("invalid entry timestamp", e.line);
  e.custom_type = TextMember(o, "customType");
  return {};
}

}  // namespace

bool ValidSessionID(std::string_view id) { return state::IsPlainFileName(id); }

bool HeaderOf(std::string_view first_line, std::string_view session_id) {
  base::TimePoint at;
  return !session_id.empty() && bool(DecodeHeader(Trim(first_line), 1, session_id, at));
}

base::Result<ParsedSession> ParseJSONL(std::string_view data, std::string_view expected) {
  ParsedSession out;
  const bool ends_with_newline = data.ends_with('\n');
  bool have_header = false;
  std::unordered_map<std::string, size_t> by_id;
  // One entry per line at most: no reallocation while the file is read.
  const size_t lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  out.entries.reserve(lines);
  by_id.reserve(lines);
  size_t start = 0;
  int64_t number = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    const bool last_piece = nl == std::string_view::npos;
    std::string_view line = data.substr(start, last_piece ? std::string_view::npos : nl - start);
    start = last_piece ? data.size() : nl + 1;
    ++number;
    line = Trim(line);
    if (line.empty()) continue;
    if (!have_header) {
      out.header = TRY(DecodeHeader(line, number, expected, out.started_at));
      have_header = true;
      continue;
    }
    // Only the members DecodeEntry reads are built: the message, most of
    // the line, is read again for the selected branch alone.
    static constexpr std::string_view kEntryKeys[] = {"type", "id", "parentId", "timestamp",
                                                      "customType"};
    auto tree = json::ParseMembers(line, kEntryKeys);
    if (!tree) {
      if (last_piece && !ends_with_newline) {
        out.truncated_line = number;
        break;
      }
      return Failure("invalid JSON", number);
    }
    Entry e;
    e.line = number;
    e.raw = line;
    TRY(DecodeEntry(*tree, e));
    if (!by_id.emplace(e.id, out.entries.size()).second)
      return Failure("duplicate entry ID", number);
    out.entries.push_back(std::move(e));
  }
  if (!have_header) return base::Fail("parse Pi session: missing header");
  auto parent_of = [&](const Entry& e) -> const Entry* {
    if (!e.has_parent) return nullptr;
    auto it = by_id.find(e.parent_id);
    return it == by_id.end() ? nullptr : &out.entries[it->second];
  };

  // Walks up from each entry in turn; an entry met again on the same walk
  // closes a cycle. Marks make the whole check linear, with no recursion.
  std::vector<uint8_t> mark(out.entries.size(), 0);  // 1: on this walk, 2: done
  std::vector<size_t> walk;
  for (size_t i = 0; i < out.entries.size(); ++i) {
    walk.clear();
    size_t at = i;
    for (;;) {
      if (mark[at] == 2) break;
      if (mark[at] == 1)
        return base::Failf("parse Pi session: cycle includes entry on line {}",
                           out.entries[at].line);
      mark[at] = 1;
      walk.push_back(at);
      const Entry* p = parent_of(out.entries[at]);
      if (!p) break;
      at = static_cast<size_t>(p - out.entries.data());
    }
    for (size_t w : walk) mark[w] = 2;
  }

  if (!out.entries.empty()) {
    const Entry* at = &out.entries.back();
    for (;;) {
      out.selected.push_back(at);
      if (!at->has_parent) break;
      const Entry* p = parent_of(*at);
      if (!p)
        return base::Failf("parse Pi session: selected entry on line {} has a missing parent",
                           at->line);
      at = p;
    }
    std::reverse(out.selected.begin(), out.selected.end());
  }
  return out;
}

}  // namespace qb::trace::adapters::pi
