// The skill folders a session loads while it runs: the first load of each
// is copied into the trace store, so that later edits of the live folder do
// not change what the session is recorded to have used; a later load that
// finds the live folder changed only marks the copy. Hook-time problems
// are logged and left for the push to repair.
//
//   specs::CaptureSkillLoads(provider, store, input, log);   // every assistant hook
//   specs::CopySkill(store, session_id, "/repo/.claude/skills/pdf", log);
#pragma once

#include <filesystem>
#include <string_view>

#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"

namespace qb::tracecmd::specs {

// Copies the skill folders the session newly loaded (adapters with skill
// tracking only).
void CaptureSkillLoads(trace::agent::Provider& provider, trace::state::Store& store,
                       const trace::agent::HookInput& in, const base::Logger& log);

void CopySkill(const trace::state::Store& store, std::string_view session_id,
               const std::filesystem::path& skill_dir, const base::Logger& log);

}  // namespace qb::tracecmd::specs
