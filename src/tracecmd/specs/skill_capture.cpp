#include "tracecmd/specs/skill_capture.h"

#include "trace/skill/copy.h"
#include "trace/skill/listing.h"

namespace qb::tracecmd::specs {

namespace fs = std::filesystem;

void CaptureSkillLoads(trace::agent::Provider& provider, trace::state::Store& store,
                       const trace::agent::HookInput& in, const base::Logger& log) {
  auto* tracker = dynamic_cast<trace::agent::SkillTracker*>(&provider);
  if (!tracker) return;
  for (const std::string& dir : tracker->NewSkillLoads(store, in))
    CopySkill(store, in.session_id, dir, log);
}

void CopySkill(const trace::state::Store& store, std::string_view session_id,
               const fs::path& skill_dir, const base::Logger& log) {
  fs::path copy_dir = store.SkillCopyDir(session_id, skill_dir);
  auto info = trace::skill::Load(copy_dir);
  if (!info) {
    if (auto copied = trace::skill::Copy(skill_dir, copy_dir); !copied)
      log.Debug("could not copy a skill folder; the push copies it",
                {{"session_id", session_id}, {"error", copied.error()}});
    return;
  }
  if (info->changed) return;
  // The copy is never refreshed: the record keeps the skill as it was at
  // its first use, and the marker tells the push it changed since.
  auto live = trace::skill::ContentDigest(skill_dir);
  if (!live || *live == info->digest) return;
  if (auto st = trace::skill::MarkChanged(copy_dir); !st)
    log.Debug("could not mark a changed skill folder",
              {{"session_id", session_id}, {"error", st.error()}});
}

}  // namespace qb::tracecmd::specs
