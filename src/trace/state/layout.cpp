#include "trace/state/layout.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qb::trace::state::layout {

namespace fs = std::filesystem;

bool IsHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

bool AnyTemporary(std::string_view n) { return IsAtomicTemporary(n); }
bool JsonFile(std::string_view n) { return n.size() > 5 && n.ends_with(".json"); }
bool JsonlFile(std::string_view n) { return n.size() > 6 && n.ends_with(".jsonl"); }
bool Any(std::string_view n) { return !n.empty(); }
bool Hex16(std::string_view n) { return IsHex(n, 16); }
bool Hex32(std::string_view n) { return IsHex(n, 32); }
bool Hex64(std::string_view n) { return IsHex(n, 64); }
bool Checkpoint(std::string_view n) {
  return (n.starts_with("shell-pre") || n.starts_with("shell-index")) && n.ends_with(".json");
}
bool Subagents(std::string_view n) { return n == "subagents"; }
bool ScanOrRecorded(std::string_view n) { return n == "scan.json" || n == "recorded.json"; }

template <const char* kName>
bool Is(std::string_view n) {
  return n == kName;
}

bool TopFile(std::string_view n) {
  static constexpr std::string_view kFiles[] = {"pending-links.json",
                                                "worktree-hashes.json",
                                                "attestation-state.json",
                                                "log.txt",
                                                "initialized",
                                                "run-active",
                                                "run-local",
                                                ".gitignore"};
  return std::find(std::begin(kFiles), std::end(kFiles), n) != std::end(kFiles);
}

const Rules kRecordFiles = {{JsonFile, Kind::kFile}, {AnyTemporary, Kind::kFile}};
const Rules kLedgerFiles = {{JsonlFile, Kind::kFile}, {AnyTemporary, Kind::kFile}};
const Rules kRawSession = {{Subagents, Kind::kTree}};
const Rules kRaw = {
    {JsonlFile, Kind::kFile}, {AnyTemporary, Kind::kFile}, {Any, Kind::kDir, &kRawSession}};
const Rules kSnapshotSession = {
    {Hex16, Kind::kFile}, {Checkpoint, Kind::kFile}, {AnyTemporary, Kind::kFile}};
const Rules kSnapshots = {{Any, Kind::kDir, &kSnapshotSession}};
const Rules kSkillSession = {
    {Hex32, Kind::kTree}, {ScanOrRecorded, Kind::kFile}, {AnyTemporary, Kind::kFile}};
const Rules kSkills = {{Any, Kind::kDir, &kSkillSession}};
const Rules kRedactionSession = {
    {Hex64, Kind::kFile}, {ScanOrRecorded, Kind::kFile}, {AnyTemporary, Kind::kFile}};
const Rules kRedactions = {{Any, Kind::kDir, &kRedactionSession}};
// The files of a session's spec folder, under the names the assistant gave.
const Rules kKeptSpecSession = {{Any, Kind::kFile}};
const Rules kKeptSpecs = {{Any, Kind::kDir, &kKeptSpecSession}};

constexpr char kSessions[] = "sessions";
constexpr char kCommits[] = "commits";
constexpr char kAILines[] = "ai-lines";
constexpr char kRawName[] = "raw";
constexpr char kSnapshotsName[] = "snapshots";
constexpr char kSkillsName[] = "skills";
constexpr char kRedactionsName[] = "spec-redactions";
constexpr char kKeptSpecsName[] = "kept-specs";
constexpr char kLocalSessions[] = "local-sessions";

// local-sessions/ holds what the local mode stored in place of a control
// plane; its files are that mode's, taken as a whole.
const Rules kTraceDir = {
    {Is<kSessions>, Kind::kDir, &kRecordFiles},
    {Is<kCommits>, Kind::kDir, &kRecordFiles},
    {Is<kAILines>, Kind::kDir, &kLedgerFiles},
    {Is<kRawName>, Kind::kDir, &kRaw},
    {Is<kSnapshotsName>, Kind::kDir, &kSnapshots},
    {Is<kSkillsName>, Kind::kDir, &kSkills},
    {Is<kRedactionsName>, Kind::kDir, &kRedactions},
    {Is<kKeptSpecsName>, Kind::kDir, &kKeptSpecs},
    {Is<kLocalSessions>, Kind::kTree},
    {TopFile, Kind::kFile},
    {AnyTemporary, Kind::kFile},
};

const Rule* Find(const Rules& rules, std::string_view name, EntryType type) {
  for (const Rule& r : rules) {
    if (!r.match(name)) continue;
    // A link is removed as a file whatever its name stands for; a real
    // folder only matches a folder rule and a file only a file rule.
    if (type == EntryType::kLink) return &r;
    if (type == EntryType::kDir && r.kind != Kind::kFile) return &r;
    if (type != EntryType::kDir && r.kind == Kind::kFile) return &r;
  }
  return nullptr;
}

base::Status RemoveTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes links, never follows them
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Fail(OSFailure("remove", path, ec.value()));
  return base::Ok();
}

base::Status RemoveByRule(const fs::path& path, const Rule& rule, EntryType type) {
  if (type == EntryType::kLink || rule.kind == Kind::kFile) return RemoveIfExists(path);
  if (rule.kind == Kind::kTree) return RemoveTree(path);
  return RemoveMatching(path, *rule.children, true);
}

}  // namespace

const Rules& TraceDirRules() { return kTraceDir; }
const Rules& RawRules() { return kRaw; }
const Rules& SnapshotSessionRules() { return kSnapshotSession; }
const Rules& SkillSessionRules() { return kSkillSession; }
const Rules& RedactionSessionRules() { return kRedactionSession; }
const Rules& KeptSpecSessionRules() { return kKeptSpecSession; }
const Rules& KeptSpecsRules() { return kKeptSpecs; }

base::Result<std::vector<Entry>> List(const fs::path& dir) {
  std::vector<Entry> out;
  if (TypeOf(dir) == EntryType::kLink) return out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return base::Fail(OSFailure("open", dir, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), TypeOf(dir / e->d_name)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

base::Status RemoveMatching(const fs::path& dir, const Rules& rules, bool remove_self,
                            const std::function<bool(std::string_view)>& keep) {
  auto entries = TRY(List(dir));
  for (const Entry& e : entries) {
    if (keep && keep(e.name)) continue;
    const Rule* r = Find(rules, e.name, e.type);
    if (!r) continue;
    TRY(RemoveByRule(dir / e.name, *r, e.type));
  }
  if (remove_self && TypeOf(dir) == EntryType::kDir) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
      return base::Fail(OSFailure("remove", dir, errno));
  }
  return base::Ok();
}

base::Status RemoveEntry(const fs::path& path, const Rules& parent_rules) {
  EntryType type = TypeOf(path);
  if (type == EntryType::kMissing) return base::Ok();
  const Rule* r = Find(parent_rules, path.filename().string(), type);
  if (!r) return base::Ok();
  return RemoveByRule(path, *r, type);
}

}  // namespace qb::trace::state::layout
