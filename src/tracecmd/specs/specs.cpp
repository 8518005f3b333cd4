#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::specs {

// The spec capture and the skill copies come with the hook commands; until
// then the hooks tell the assistant nothing and copy nothing.

std::string SessionSpecInstruction(const std::filesystem::path&, std::string_view, bool,
                                   const base::Logger&) {
  return "";
}

std::string SessionSpecReminder(const std::filesystem::path&, std::string_view,
                                const base::Logger&) {
  return "";
}

void CaptureSkillLoads(trace::agent::Provider&, trace::state::Store&,
                       const trace::agent::HookInput&, const base::Logger&) {}

}  // namespace qb::tracecmd::specs
