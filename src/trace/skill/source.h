// Where a skill comes from: a plugin, the organisation, the user or the
// project, told by the skill's name and the roots the assistant reports.
//
//   std::string from = skill::Source("pdf", "/home/me/.claude/skills/pdf", roots);  // "user"
#pragma once

#include <string>
#include <string_view>

#include "trace/skill/roots.h"

namespace qb::trace::skill {

// "plugin" for a name holding ":"; else the first of the plugin,
// organization, user and project roots that holds the folder (links
// resolved when the lexical test fails); else "unknown".
std::string Source(std::string_view name, std::string_view folder, const Roots& roots);

// Within, or else Within on both paths with their links resolved (false when
// either cannot be resolved).
bool WithinResolved(std::string_view folder, std::string_view root);

}  // namespace qb::trace::skill
