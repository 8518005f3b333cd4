#include <algorithm>

#include "base/gotext.h"
#include "trace/agent/provider.h"

namespace qb::trace::agent {

void SkillUse::NoteTime(std::string_view time) {
  auto t = base::ParseRFC3339(time);
  if (!t) return;
  std::string text = base::FormatRFC3339(*t);
  if (first_used_at.empty() || text < first_used_at) first_used_at = std::move(text);
}

void SkillUse::Record(std::string_view time, bool by_the_model, bool in_subagent) {
  NoteTime(time);
  if (by_the_model)
    ++by_model;
  else
    ++by_user;
  if (in_subagent) ++in_subagents;
}

void SkillUse::Merge(const SkillUse& other) {
  NoteTime(other.first_used_at);
  by_model += other.by_model;
  by_user += other.by_user;
  in_subagents += other.in_subagents;
  if (dir.empty()) dir = other.dir;
}

std::vector<SkillUse> SortedSkillUses(const std::map<std::string, SkillUse>& uses) {
  std::vector<SkillUse> out;
  out.reserve(uses.size());
  for (const auto& [name, use] : uses) out.push_back(use);
  std::sort(out.begin(), out.end(), [](const SkillUse& a, const SkillUse& b) {
    if (a.first_used_at.empty() != b.first_used_at.empty()) return b.first_used_at.empty();
    if (a.first_used_at != b.first_used_at) return a.first_used_at < b.first_used_at;
    return a.name < b.name;
  });
  return out;
}

const base::Error& ErrAgentCannotShowMessages() {
  static const base::Error kErr = base::Error::New("agent cannot show messages to the user");
  return kErr;
}

}  // namespace qb::trace::agent
