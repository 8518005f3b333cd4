// Skills of a Copilot session: the "skill.invoked" events of its event
// log, read incrementally from the live log at hook time and whole from the
// raw copy at push time.
#include <sys/stat.h>

#include <map>

#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/copilot/events.h"
#include "trace/adapters/copilot/session_state.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {

namespace fs = std::filesystem;

namespace {

struct Scan {
  std::vector<agent::SkillUse> uses;
  int64_t offset = 0;
};

base::Result<Scan> ScanSkills(const fs::path& path, std::string_view session_id, int64_t start,
                              bool complete_only) {
  auto opened = RegularFile::Open(path);
  if (!opened) {
    if (opened.error().Is(ErrNotRegularFile()))
      return base::Fail("read Copilot skills: not a regular event log");
    return base::Fail(opened.error());
  }
  if (!*opened) return base::Failf("open {}: no such file or directory", path.string());
  struct stat st;
  if (::fstat((*opened)->fd(), &st) != 0)
    return base::Fail("read Copilot skills: not a regular event log");
  if (st.st_size < start) start = 0;
  LineReader reader((*opened)->fd(), kMaxEventLine);
  std::map<std::string, agent::SkillUse> uses;
  int64_t count = 0;
  bool first = true;
  std::string_view line;
  for (;;) {
    const int64_t before = reader.Offset();
    auto more = reader.Next(line);
    if (!more) return base::Fail(base::Wrap("read Copilot skills", more.error()));
    if (!*more) break;
    const bool terminated = reader.Offset() - before == static_cast<int64_t>(line.size()) + 1;
    if (complete_only && !terminated) break;
    count += static_cast<int64_t>(line.size()) + 1;
    if (first) {
      first = false;
      if (!IsSessionStartOf(line, session_id))
        return base::Fail("read Copilot skills: session ID mismatch");
      continue;
    }
    if (count <= start) continue;
    auto ev = DecodeEvent(line);
    if (!ev || ev->type != "skill.invoked" || !ev->data || !ev->data->is_object()) continue;
    auto name = json::Text(*ev->data, "name");
    auto path_text = json::Text(*ev->data, "path");
    auto trigger = json::Text(*ev->data, "trigger");
    if (!name || !path_text || !trigger || name->empty()) continue;
    fs::path skill_md(*path_text);
    if (!skill_md.is_absolute() || skill_md.filename() != "SKILL.md") continue;
    std::string dir = skill_md.lexically_normal().parent_path().string();
    auto [it, fresh] = uses.try_emplace(dir);
    if (fresh) {
      it->second.name = *name;
      it->second.dir = dir;
    }
    it->second.Record(ev->timestamp, !trigger->starts_with("user"), !ev->agent_id.empty());
  }
  if (first) return base::Fail("read Copilot skills: missing session.start event");
  return Scan{agent::SortedSkillUses(uses), count};
}

}  // namespace

std::vector<std::string> Adapter::NewSkillLoads(state::Store& store, const agent::HookInput& in) {
  if (!ValidSessionID(in.session_id)) return {};
  std::string root = SessionStateRootOf(store, in.session_id);
  if (root.empty()) return {};
  fs::path log = EventLogPath(root, in.session_id, in.transcript_path);
  if (!log.is_absolute()) return {};
  auto resolved = ResolveInsideRoot(log, root);
  if (!resolved) return {};
  std::map<std::string, int64_t> offsets;
  if (auto o = store.SkillScanOffsets(in.session_id)) offsets = std::move(*o);
  auto scan = ScanSkills(*resolved, in.session_id, offsets["main"], true);
  if (!scan) return {};
  offsets["main"] = scan->offset;
  (void)store.SetSkillScanOffsets(in.session_id, offsets);
  std::vector<std::string> dirs;
  for (const auto& u : scan->uses) dirs.push_back(u.dir);
  return dirs;
}

base::Result<agent::SkillTracker::SessionSkillsResult> Adapter::SessionSkills(
    const agent::ParseOpts& opts) {
  if (!ValidSessionID(opts.session_id)) return base::Fail("read Copilot skills: invalid session");
  auto path = TRY(state::FindRawSessionFile(opts.session_dir, opts.session_id));
  auto scan = TRY(ScanSkills(path, opts.session_id, 0, false));
  return SessionSkillsResult{std::move(scan.uses), {}};
}

skill::Roots Adapter::SkillRoots(const fs::path& root) {
  skill::Roots r;
  r.project = {root.string()};
  std::string home = CopilotHome();
  if (!home.empty()) {
    r.plugin = {(fs::path(home) / "installed-plugins").string()};
    r.user.push_back((fs::path(home) / "skills").string());
  }
  if (const char* h = std::getenv("HOME"); h && *h)
    r.user.push_back((fs::path(h) / ".agents" / "skills").string());
  return r;
}

}  // namespace qb::trace::adapters::copilot
