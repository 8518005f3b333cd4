// Turning the gathered sessions into materials through a material adder
// (the control plane's or the disk's): each session's specs, pasted images
// and skills, then the session evidence itself under its own name. One
// failing session only leaves that session out.
//
//   auto added = AttachSessionEvidence(adder, store, list, /*no_redact=*/false, log);
//   for (const auto& sid : added.sessions) ...
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "materials/archive/archive_naming.h"
#include "trace/state/store.h"
#include "tracecmd/executor/material_adder.h"
#include "tracecmd/push/evidence.h"

namespace qb::tracecmd::push {

inline constexpr const char* kSessionEvidenceKind = "QUILLBEAM_AI_CODING_SESSION";

struct AttachedSessions {
  std::vector<std::string> sessions;                           // added, in list order
  std::map<std::string, std::vector<std::string>> spec_files;  // session → spec files recorded
};

AttachedSessions AttachSessionEvidence(executor::SpecMaterialAdder& adder,
                                       const trace::state::Store& store,
                                       std::vector<SessionEvidence>& list, bool no_redact,
                                       const base::Logger& log);

// Writes the evidence to a private temporary file, adds it as the session
// material `name`, and removes the file on every way out. The evidence's
// raw session is dropped once the file holds it.
base::Status AddSessionEvidence(executor::SpecMaterialAdder& adder, const std::string& name,
                                materials::ai::session::Evidence& evidence);

// "ai-coding-session-" and the first six bytes of the ID, "_" made "-".
std::string EvidenceName(std::string_view session_id);

// The evidence as the material file holds it: indented by two spaces.
std::string EncodeEvidenceFile(const materials::ai::session::Evidence& evidence);

}  // namespace qb::tracecmd::push
