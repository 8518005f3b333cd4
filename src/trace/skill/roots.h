// The folders under which skills of each origin live, as the assistant
// adapters report them; the skill-copy code classifies skill folders by them.
//
//   skill::Roots roots{.project = {root / ".claude/skills"}};
#pragma once

#include <string>
#include <vector>

namespace qb::trace::skill {

struct Roots {
  std::vector<std::string> plugin;
  std::vector<std::string> organization;
  std::vector<std::string> user;
  std::vector<std::string> project;
};

}  // namespace qb::trace::skill
