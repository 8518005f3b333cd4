// What the session hooks tell the assistant about spec capture, and the
// push's reading and bookkeeping of a session's spec folder. The texts teach
// the assistant to write one file per source into the session's spec folder
// (".quillbeam/specs/<session>"); each push records them as evidence.
// Nothing here fails a hook or a push: each step returns what it could do.
//
//   std::string instruction = specs::SessionSpecInstruction(root, sid, skip, log);
//   std::string reminder = specs::SessionSpecReminder(root, sid, log);
//   auto read = specs::ReadSessionSpecs(store, root, sid, log);   // captures, notes
//   specs::RecordPushedSpecs(store, sid, recorded_names, log);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/spec/capture.h"
#include "trace/state/store.h"
#include "tracecmd/specs/skill_capture.h"

namespace qb::tracecmd::specs {

// The spec-capture instruction for the session's start; empty when the
// spec folder cannot be prepared, or when `skip_when_captured` is set and
// the session already holds a capture.
std::string SessionSpecInstruction(const std::filesystem::path& root, std::string_view session_id,
                                   bool skip_when_captured, const base::Logger& log);

// The reminder handed over with every user prompt; empty when the spec
// folder cannot be prepared.
std::string SessionSpecReminder(const std::filesystem::path& root, std::string_view session_id,
                                const base::Logger& log);

// The two texts with their values put in (what the two calls above return).
std::string InstructionText(std::string_view spec_folder);
std::string ReminderText(std::string_view spec_folder);

struct SessionSpecs {
  std::vector<trace::spec::Capture> captures;  // at most 25
  std::vector<std::string> notes;              // for the evidence's warnings
};

// The session's captures, the files earlier pushes recorded first.
SessionSpecs ReadSessionSpecs(const trace::state::Store& store, const std::filesystem::path& root,
                              std::string_view session_id, const base::Logger& log);

// Removes the captures kept since the session's end (see spec::Keep), once
// a push has recorded them; failures are only logged.
void ForgetKeptSpecs(const trace::state::Store& store, std::string_view session_id,
                     const base::Logger& log);

// Keeps the spec file names that a push recorded for the session (an empty
// list removes the record); failures are only logged.
void RecordPushedSpecs(const trace::state::Store& store, std::string_view session_id,
                       const std::vector<std::string>& names, const base::Logger& log);

}  // namespace qb::tracecmd::specs
