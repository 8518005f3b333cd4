#include "tracecmd/push/pushed_refs.h"

#include <algorithm>
#include <string_view>

namespace qb::tracecmd::push {

namespace {

bool IsObjectName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<PushedRef> ParseRefLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields;
  while (!line.empty()) {
    size_t sp = line.find(' ');
    fields.emplace_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (fields.size() != 4 || fields[0].empty() || fields[2].empty()) return std::nullopt;
  if (!IsObjectName(fields[1]) || !IsObjectName(fields[3])) return std::nullopt;
  return PushedRef{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                   std::move(fields[3])};
}

}  // namespace

bool IsNullObjectName(const std::string& sha) {
  return !sha.empty() && sha.find_first_not_of('0') == std::string::npos;
}

std::vector<PushedRef> ReadPushedRefs(std::istream& in) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<PushedRef> out;
  std::streambuf* buf = in.rdbuf();
  if (!buf) return out;
  std::string line;
  bool too_long = false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof() || c == '\n') {
      if (!too_long)
        if (auto ref = ParseRefLine(line)) out.push_back(std::move(*ref));
      line.clear();
      too_long = false;
      if (c == std::char_traits<char>::eof()) break;
      continue;
    }
    if (line.size() >= kMaxLine) {
      too_long = true;
      continue;
    }
    line += char(c);
  }
  return out;
}

PushScope ScopeOfPushedRefs(const std::vector<PushedRef>& refs) {
  // The walk stops at the base branch, not at the remote's tips: a
  // session's evidence covers all its commits beyond the base, and the
  // commits a person made over the session's pushed lines are told by those
  // earlier commits. What the remote already holds is known from the
  // handled marks and the remote-tracking branches instead.
  // The pushed branches' own remote-tracking copies are no base of theirs:
  // without origin/HEAD the others are (BaseRefs).
  trace::git::CommitRange range;
  for (const PushedRef& r : refs) {
    if (IsNullObjectName(r.local_sha)) continue;
    range.tips.push_back(r.local_sha);
    for (const std::string* ref : {&r.local_ref, &r.remote_ref})
      if (std::string_view name = *ref; name.starts_with("refs/heads/")) {
        name.remove_prefix(std::string_view("refs/heads/").size());
        if (std::find(range.branches.begin(), range.branches.end(), name) == range.branches.end())
          range.branches.emplace_back(name);
      }
  }
  return PushScope{.refs = std::move(range), .remote_confirms = true};
}

PushScope ReadPushScope(std::istream& in, bool run_by_git) {
  std::vector<PushedRef> refs = ReadPushedRefs(in);
  if (!run_by_git) return PushScope{.remote_confirms = true};
  return ScopeOfPushedRefs(refs);
}

}  // namespace qb::tracecmd::push
