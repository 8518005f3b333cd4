#include "tracecmd/specs/skill_materials.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gotext.h"
#include "trace/skill/copy.h"
#include "trace/skill/package.h"
#include "trace/skill/source.h"

namespace qb::tracecmd::specs {

namespace fs = std::filesystem;
using materials::ai::session::SpecEntry;
using materials::ai::session::SpecMetadata;

SessionSkills ReadSessionSkills(trace::agent::Provider& provider, const trace::state::Store& store,
                                const trace::agent::ParseOpts& opts, const fs::path& root,
                                const base::Logger& log) {
  auto* tracker = dynamic_cast<trace::agent::SkillTracker*>(&provider);
  if (!tracker) return {};
  return ReadSessionSkills(provider, store, opts, root, log, tracker->SessionSkills(opts));
}

SessionSkills ReadSessionSkills(
    trace::agent::Provider& provider, const trace::state::Store& store,
    const trace::agent::ParseOpts& opts, const fs::path& root, const base::Logger& log,
    base::Result<trace::agent::SkillTracker::SessionSkillsResult> used) {
  SessionSkills out;
  auto* tracker = dynamic_cast<trace::agent::SkillTracker*>(&provider);
  if (!tracker) return out;
  const std::string& sid = opts.session_id;
  if (!used) {
    log.Warn(
        "could not read the skills that the session used; the session is attested without them",
        {{"session", sid}, {"error", used.error()}});
    out.notes.push_back(
        "the skills that the session used were not recorded: the session data could not be read");
    return out;
  }
  out.notes = std::move(used->warnings);
  std::vector<trace::agent::SkillUse> uses;
  for (auto& u : used->uses) {
    if (u.dir.empty()) {
      log.Warn("a skill that the session used has no skill folder, so it is not recorded",
               {{"session", sid}, {"skill", u.name}});
      continue;
    }
    uses.push_back(std::move(u));
  }
  if (uses.size() > kMaxSessionSkills) {
    out.notes.push_back(fmt::format("{} skill entries beyond the first {} were dropped",
                                    uses.size() - kMaxSessionSkills, kMaxSessionSkills));
    uses.resize(kMaxSessionSkills);
  }
  trace::skill::Roots roots = tracker->SkillRoots(root);
  for (auto& u : uses) {
    std::string quoted = base::Quote(u.name);
    fs::path copy_dir = store.SkillCopyDir(sid, u.dir);
    auto info = trace::skill::Load(copy_dir);
    if (!info) {
      info = trace::skill::Copy(u.dir, copy_dir);
      if (!info) {
        log.Warn("could not copy a skill folder",
                 {{"session", sid}, {"skill", u.name}, {"error", info.error()}});
        out.notes.push_back(
            fmt::format("skill {} was not recorded: its folder could not be read", quoted));
        continue;
      }
      out.notes.push_back(
          fmt::format("skill {} was copied at push time, not when the session used it", quoted));
    } else if (info->changed) {
      out.notes.push_back(fmt::format(
          "skill {} changed after its first use; the evidence holds the skill as it was at the "
          "first use",
          quoted));
    }
    if (info->skipped_links > 0)
      out.notes.push_back(
          fmt::format("skill {}: {} links out of the skill folder, or to a folder, were left out",
                      quoted, info->skipped_links));
    std::string source = trace::skill::Source(u.name, u.dir, roots);
    out.skills.push_back({.use = std::move(u), .source = std::move(source), .copy_dir = copy_dir});
  }
  return out;
}

base::Result<StoredSkill> StoreSkill(const base::Context& ctx, executor::SpecMaterialAdder& adder,
                                     const SpecRedactor& redactor, materials::NameAllocator& names,
                                     std::string_view session_id, const SessionSkill& skill,
                                     const fs::path& staging_dir) {
  const trace::agent::SkillUse& use = skill.use;
  auto pkg = TRY(trace::skill::MakePackage(
      skill.copy_dir, [&](std::string_view text) { return redactor.Redact(ctx, text); }));
  if (::mkdir(staging_dir.c_str(), 0700) != 0)
    return base::Fail(base::Wrap("staging the skill", base::ErrnoError("mkdir", errno)));
  fs::path definition = staging_dir / "SKILL.md";
  if (auto st = WriteStagedFile(definition, pkg.skill_md); !st)
    return base::Fail(base::Wrap("staging the skill", st.error()));

  std::string stem = MaterialStem(use.name, "skill");
  std::string base_name = fmt::format(
      "spec-{}-skill-{}", session_id.substr(0, std::min<size_t>(6, session_id.size())), stem);
  Annotations annotations = {{"quillbeam.spec.kind", "skill"},
                             {"quillbeam.spec.session_id", std::string(session_id)},
                             {"quillbeam.spec.title", use.name},
                             {"quillbeam.spec.skill.content", "definition"}};
  std::string digest = TRY(adder.AddMaterial(names.AllocateNamed(base_name), definition.string(),
                                             std::string(kSpecMaterialKind), annotations));

  StoredSkill out;
  std::string package_digest;
  std::string quoted = base::Quote(use.name);
  if (pkg.truncated || !pkg.archive) {
    out.note = fmt::format("the package of skill {} is larger than {} MB and was not uploaded",
                           quoted, trace::skill::kPackageCap / (1024 * 1024));
  } else {
    fs::path archive = staging_dir / (stem + ".tar.gz");
    annotations["quillbeam.spec.skill.content"] = "package";
    base::Result<std::string> added = base::Fail("not staged");
    if (WriteStagedFile(archive, *pkg.archive))
      added = adder.AddMaterial(names.AllocateNamed(base_name + "-pkg"), archive.string(),
                                std::string(kSpecMaterialKind), annotations);
    if (added)
      package_digest = std::move(*added);
    else
      out.note = fmt::format("the package of skill {} was not uploaded", quoted);
  }
  out.entry = SpecEntry{
      .kind = "skill",
      .title = use.name,
      .digest = std::move(digest),
      .captured_at = use.first_used_at.empty() ? trace::state::NowTimestamp() : use.first_used_at,
      .metadata = SpecMetadata{.source = skill.source,
                               .package_digest = std::move(package_digest),
                               .invocation_count = use.by_model + use.by_user,
                               .by_model = use.by_model,
                               .by_user = use.by_user,
                               .in_subagents = use.in_subagents}};
  return out;
}

AttachedSkills AttachSkills(const base::Context& ctx, executor::SpecMaterialAdder& adder,
                            const SpecRedactor& redactor, materials::NameAllocator& names,
                            std::string_view session_id, const std::vector<SessionSkill>& skills,
                            const base::Logger& log) {
  AttachedSkills out;
  if (skills.empty()) return out;
  auto tmp = base::TempDir::Create("quillbeam-trace-skill");
  if (!tmp) {
    out.notes.push_back(fmt::format("{} skill entries were not recorded: {}", skills.size(),
                                    tmp.error().Message()));
    return out;
  }
  for (size_t i = 0; i < skills.size(); ++i) {
    const SessionSkill& s = skills[i];
    std::string quoted = base::Quote(s.use.name);
    auto stored =
        StoreSkill(ctx, adder, redactor, names, session_id, s, tmp->path() / std::to_string(i));
    if (!stored) {
      log.Warn("could not record a skill entry",
               {{"session", session_id}, {"skill", s.use.name}, {"error", stored.error()}});
      out.notes.push_back(fmt::format("skill {} was not recorded", quoted));
      continue;
    }
    if (!stored->note.empty()) out.notes.push_back(std::move(stored->note));
    if (s.use.first_used_at.empty())
      out.notes.push_back(fmt::format(
          "the time of the first use of skill {} is unknown; the push time is recorded", quoted));
    out.entries.push_back(std::move(stored->entry));
  }
  return out;
}

}  // namespace qb::tracecmd::specs
