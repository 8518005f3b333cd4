// The push's skill materials: every skill a session used becomes two
// "EVIDENCE" materials, its definition ("SKILL.md") and a packaged copy of
// the whole folder, both taken from the copy made at first use and scanned
// for secrets, and one spec entry of kind "skill" with its usage counts.
//
//   auto used = ReadSessionSkills(provider, store, parse_opts, root, log);
//   AttachedSkills a = AttachSkills(ctx, adder, redactor, names, sid, used.skills, log);
//
// Nothing here fails a push: a lost skill or package leaves a note.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "materials/ai/session.h"
#include "materials/archive/archive_naming.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"
#include "tracecmd/executor/material_adder.h"
#include "tracecmd/specs/spec_materials.h"

namespace qb::tracecmd::specs {

// At most this many skills of one session are recorded.
inline constexpr size_t kMaxSessionSkills = 25;

struct SessionSkill {
  trace::agent::SkillUse use;
  std::string source;  // plugin, organization, user, project or unknown
  std::filesystem::path copy_dir;
};

struct SessionSkills {
  std::vector<SessionSkill> skills;
  std::vector<std::string> notes;
};

SessionSkills ReadSessionSkills(trace::agent::Provider& provider, const trace::state::Store& store,
                                const trace::agent::ParseOpts& opts,
                                const std::filesystem::path& root, const base::Logger& log);
// The same with the skill tracker's answer (`SessionSkills` of the
// provider, a tracker) taken as given: the push asks before it parses the
// session, so that an adapter that reads the whole transcript for its
// skills does not hold it beside the session's records.
SessionSkills ReadSessionSkills(trace::agent::Provider& provider, const trace::state::Store& store,
                                const trace::agent::ParseOpts& opts,
                                const std::filesystem::path& root, const base::Logger& log,
                                base::Result<trace::agent::SkillTracker::SessionSkillsResult> used);

struct AttachedSkills {
  std::vector<materials::ai::session::SpecEntry> entries;
  std::vector<std::string> notes;
};

AttachedSkills AttachSkills(const base::Context& ctx, executor::SpecMaterialAdder& adder,
                            const SpecRedactor& redactor, materials::NameAllocator& names,
                            std::string_view session_id, const std::vector<SessionSkill>& skills,
                            const base::Logger& log);

struct StoredSkill {
  std::string note;  // empty when there is nothing to say
  materials::ai::session::SpecEntry entry;
};

base::Result<StoredSkill> StoreSkill(const base::Context& ctx, executor::SpecMaterialAdder& adder,
                                     const SpecRedactor& redactor, materials::NameAllocator& names,
                                     std::string_view session_id, const SessionSkill& skill,
                                     const std::filesystem::path& staging_dir);

}  // namespace qb::tracecmd::specs
