// What the session hooks hand the assistant about spec capture, and the
// skill folders a session loads while it runs. These are the hooks' seams:
// each returns what the assistant should be told (empty: nothing) and never
// fails, so a hook goes on whatever happens here.
//
//   std::string instruction = specs::SessionSpecInstruction(root, sid, skip, log);
//   std::string reminder = specs::SessionSpecReminder(root, sid, log);
//   specs::CaptureSkillLoads(provider, store, input, log);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"

namespace qb::tracecmd::specs {

// The spec-capture instruction for the session's start; empty when there is
// nothing to tell.
std::string SessionSpecInstruction(const std::filesystem::path& root, std::string_view session_id,
                                   bool skip_when_captured, const base::Logger& log);

// The reminder handed over with every user prompt; empty when there is
// nothing to remind of.
std::string SessionSpecReminder(const std::filesystem::path& root, std::string_view session_id,
                                const base::Logger& log);

// Copies the skill folders the session newly loaded into the store.
void CaptureSkillLoads(trace::agent::Provider& provider, trace::state::Store& store,
                       const trace::agent::HookInput& in, const base::Logger& log);

}  // namespace qb::tracecmd::specs
