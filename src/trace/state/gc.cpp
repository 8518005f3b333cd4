// Pruning of orphaned trace state after a push.
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/store.h"

namespace qb::trace::state {

namespace fs = std::filesystem;

namespace {

struct SessionAge {
  std::optional<base::TimePoint> started;
  std::optional<base::TimePoint> touched;  // newest mtime of ledger and record
  bool active = false;
};

std::optional<base::TimePoint> ModTime(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Removes the session folders of `dir` whose session record is gone.
base::Status SweepSessionFolders(const fs::path& trace, const char* name,
                                 const layout::Rules& rules) {
  auto entries = layout::List(trace / name);
  if (!entries) return base::Fail(base::Wrapf(entries.error(), "read {} dir: {}", name));
  for (const auto& e : *entries) {
    if (e.type != EntryType::kDir) continue;
    if (TypeOf(trace / "sessions" / (e.name + ".json")) != EntryType::kMissing) continue;
    (void)layout::RemoveMatching(trace / name / e.name, rules, true);
  }
  return base::Ok();
}

}  // namespace

base::Status Store::GCOrphans(const std::map<std::string, bool>& reachable,
                              const std::set<std::string>& keep) const {
  if (reachable.empty()) return base::Ok();
  fs::path trace = TraceDir();

  std::set<std::string> protected_keys;
  for (const auto& id : keep) protected_keys.insert(SanitizeID(id));
  auto commits = layout::List(trace / "commits");
  if (!commits) return base::Fail(base::Wrap("read commits dir", commits.error()));
  for (const auto& e : *commits) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".json")) continue;
    fs::path path = trace / "commits" / e.name;
    // A record that does not read whole is dropped; records are replaced
    // through a rename, so this is never one that a writer is still writing.
    auto text = ReadNoFollow(path);
    auto rec =
        text ? ParseCommitRecord(*text) : base::Result<CommitRecord>(base::Fail(text.error()));
    if (!rec) {
      (void)RemoveIfExists(path);
      continue;
    }
    auto it = reachable.find(rec->sha);
    if (it == reachable.end() || !it->second) {
      (void)RemoveIfExists(path);
      continue;
    }
    if (rec->tracked) continue;
    for (const auto& id : rec->AllSessionIDs()) protected_keys.insert(SanitizeID(id));
  }

  auto records = LoadAllSessionRecords();
  if (!records) return base::Fail(base::Wrap("load session records", records.error()));
  std::map<std::string, SessionAge> ages;
  for (const auto& [id, rec] : *records) {
    SessionAge& age = ages[SanitizeID(id)];
    age.active = age.active || rec.active;
    if (auto t = base::ParseRFC3339(rec.started_at)) age.started = *t;
  }
  for (auto [folder, suffix] : {std::pair{"ai-lines", ".jsonl"}, std::pair{"sessions", ".json"}}) {
    auto entries = layout::List(trace / folder);
    if (!entries) return base::Fail(base::Wrapf(entries.error(), "read {} dir: {}", folder));
    for (const auto& e : *entries) {
      if (e.type == EntryType::kDir || !e.name.ends_with(suffix)) continue;
      auto mtime = ModTime(trace / folder / e.name);
      if (!mtime) continue;
      SessionAge& age = ages[e.name.substr(0, e.name.size() - std::string_view(suffix).size())];
      if (!age.touched || *age.touched < *mtime) age.touched = *mtime;
    }
  }
  base::TimePoint cutoff = Now() - kStaleSessionAge;
  for (const auto& [key, age] : ages) {
    if (protected_keys.contains(key)) continue;
    std::optional<base::TimePoint> ref = age.started ? age.started : age.touched;
    if (!ref || *ref >= cutoff) continue;
    // A session that never saw its end hook may still be running (a
    // crashed assistant, a laptop left open): it goes only once its ledger
    // and record were left alone for as long as well.
    if (age.active && age.touched && *age.touched >= cutoff) continue;
    (void)RemoveIfExists(trace / "ai-lines" / (key + ".jsonl"));
    (void)RemoveIfExists(trace / "sessions" / (key + ".json"));
  }

  TRY(SweepSessionFolders(trace, "spec-redactions", layout::RedactionSessionRules()));
  TRY(SweepSessionFolders(trace, "kept-specs", layout::KeptSpecSessionRules()));
  TRY(SweepSessionFolders(trace, "skills", layout::SkillSessionRules()));
  return base::Ok();
}

}  // namespace qb::trace::state
