// Which skills a Codex session loaded: skill blocks the user put in a
// prompt, and "SKILL.md" files a shell-like tool printed whose front matter
// names the skill; read incrementally from the live rollout at each hook,
// and whole from the store's copy at push time.
#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "base/files.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/rewrite.h"
#include "trace/adapters/codex/rollout.h"
#include "trace/adapters/codex/skills.h"
#include "trace/adapters/images.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/raw.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/adapters/spec_copies.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::codex {

namespace fs = std::filesystem;

namespace {

using json::RawObject;

// Front matter past this is not read: a skill's header is a few lines.
constexpr size_t kMaxFrontMatter = 65536;

const RE2& StringLiteralPattern() {
  static const RE2 re(R"re(("(?:[^"\\]|\\.)*"))re");
  return re;
}
const RE2& BareSkillPathPattern() {
  static const RE2 re(R"re(([^\s"'`<>\\]*SKILL\.md))re");
  return re;
}

std::string Home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool ShellLike(std::string_view name) {
  for (std::string_view t : {"Bash", "exec", "read", "shell", "read_file", "write_stdin",
                             "exec_command", "shell_command"}) {
    if (name == t) return true;
  }
  return false;
}

std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

struct PendingCall {
  std::vector<std::string> paths;
  std::string cwd;
};

class Scanner {
 public:
  Scanner(int64_t start) : start_(start) {}

  void Record(const NativeRecord& n, const RawObject& payload, int64_t line_end) {
    if (n.payload_type == "message" && n.role == "user") {
      auto items = json::DecodeRawArray(payload.contains("content") ? payload.at("content") : "");
      if (!items) return;
      for (const std::string& raw : *items) {
        auto item = json::DecodeRawObject(raw);
        if (!item) continue;
        std::string text(json::TrimSpace(json::StringOr(*item, "text")));
        if (!text.starts_with("<skill>") || !text.ends_with("</skill>")) continue;
        Note(SkillTag(text, "name"), SkillTag(text, "path"), false, n.timestamp, line_end);
      }
    } else if (n.payload_type == "function_call" || n.payload_type == "custom_tool_call") {
      if (!ShellLike(n.name)) return;
      std::string command, folder = cwd_;
      if (auto args = json::DecodeRawObject(json::StringOr(payload, "arguments"))) {
        command = json::StringOr(*args, "cmd");
        if (command.empty()) command = json::StringOr(*args, "command");
        if (std::string w = json::StringOr(*args, "workdir"); !w.empty()) folder = std::move(w);
      } else {
        command = json::StringOr(payload, "input");
      }
      pending_[n.call_id] = {SkillReadPaths(command, folder), folder};
    } else if (n.payload_type == "function_call_output" ||
               n.payload_type == "custom_tool_call_output") {
      auto it = pending_.find(n.call_id);
      if (it == pending_.end()) return;
      PendingCall call = std::move(it->second);
      pending_.erase(it);
      if (call.paths.size() != 1) return;
      auto output = payload.find("output");
      if (output == payload.end()) return;
      for (const std::string& text : OutputTexts(output->second)) {
        Note(SkillDefinitionName(text), ResolveSkillPath(call.paths[0], call.cwd), true,
             n.timestamp, line_end);
      }
    }
  }

  void SetCwd(std::string cwd) { cwd_ = std::move(cwd); }
  std::map<std::string, agent::SkillUse>& uses() { return uses_; }

 private:
  void Note(const std::string& name, const std::string& path, bool by_model,
            const std::string& timestamp, int64_t line_end) {
    if (line_end <= start_ || name.empty()) return;
    if (fs::path(path).filename() != "SKILL.md") return;
    std::string resolved = ResolveSkillPath(path, cwd_);
    if (resolved.empty()) return;
    std::string dir = fs::path(resolved).parent_path().string();
    auto [it, fresh] = uses_.try_emplace(dir);
    agent::SkillUse& use = it->second;
    if (fresh) {
      use.name = name;
      use.dir = dir;
    }
    std::string t = NormalizeTimestamp(timestamp);
    if (!t.empty() && (use.first_used_at.empty() || t < use.first_used_at)) use.first_used_at = t;
    ++(by_model ? use.by_model : use.by_user);
  }

  int64_t start_;
  std::string cwd_;
  std::map<std::string, PendingCall> pending_;
  std::map<std::string, agent::SkillUse> uses_;
};

}  // namespace

std::string ResolveSkillPath(std::string_view path, std::string_view folder) {
  if (path.starts_with("~/")) {
    std::string home = Home();
    if (home.empty()) return {};
    return Clean(fs::path(home) / path.substr(2));
  }
  fs::path p(path);
  if (p.is_absolute()) return Clean(p);
  fs::path dir(folder);
  if (path.empty() || !dir.is_absolute()) return {};
  return Clean(dir / p);
}

std::string SkillTag(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  size_t b = text.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return std::string(json::TrimSpace(text.substr(a + open.size(), b - a - open.size())));
}

std::string SkillDefinitionName(std::string_view text) {
  if (!text.starts_with("---\n")) return {};
  size_t end = text.find("\n---", 3);
  if (end == std::string_view::npos || end - 4 > kMaxFrontMatter) return {};
  std::string yaml(text.substr(4, end - 4));
  try {
    YAML::Node doc = YAML::Load(yaml);
    if (!doc.IsMap()) return {};
    YAML::Node name = doc["name"];
    if (!name || !name.IsScalar()) return {};
    return name.Scalar();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> SkillReadPaths(std::string_view command, std::string_view folder) {
  std::vector<std::string> candidates{std::string(command)};
  re2::StringPiece input(command.data(), command.size()), literal;
  while (RE2::FindAndConsume(&input, StringLiteralPattern(), &literal)) {
    candidates.push_back(json::DecodeString(std::string_view(literal.data(), literal.size()))
                             .value_or(std::string()));
  }
  std::set<std::string> kept;
  for (const std::string& c : candidates) {
    for (const std::string& operand : CatOperands(c)) {
      if (fs::path(operand).filename() != "SKILL.md") continue;
      if (std::string p = ResolveSkillPath(operand, folder); !p.empty()) kept.insert(p);
    }
  }
  if (kept.empty()) {
    re2::StringPiece rest(command.data(), command.size()), bare;
    while (RE2::FindAndConsume(&rest, BareSkillPathPattern(), &bare)) {
      std::string p = ResolveSkillPath(std::string_view(bare.data(), bare.size()), folder);
      if (!p.empty()) kept.insert(p);
      if (bare.empty()) break;
    }
  }
  return {kept.begin(), kept.end()};
}

base::Result<SkillScan> ScanCodexSkills(const fs::path& path, const std::string& session_id,
                                        int64_t offset, bool incremental) {
  auto opened = OpenRegularFile(path);
  if (!opened) {
    if (opened.error().Is(ErrNotRegularFile()))
      return base::Fail("read Codex skills: not a regular rollout");
    return base::Fail(opened.error());
  }
  if (!*opened) return base::Fail(base::ErrnoError("open " + path.string(), ENOENT));
  const base::RegularFile& file = **opened;
  int64_t start = file.stat().st_size < offset ? 0 : offset;
  Scanner scanner(start);
  LineReader reader(file.fd(), kMaxRolloutLine);
  std::string_view line;
  int64_t running = 0;
  bool first = true;
  for (;;) {
    auto more = reader.Next(line);
    if (!more) return base::Fail(base::Wrap("read Codex skills", more.error()));
    if (!*more) break;
    // A line Codex is still writing is left for the next scan.
    if (incremental && reader.Offset() - running == static_cast<int64_t>(line.size())) break;
    running += static_cast<int64_t>(line.size()) + 1;
    auto native = ReadNative(line);
    if (first) {
      first = false;
      auto payload = native ? json::DecodeRawObject(native->payload) : std::nullopt;
      if (!native || native->type != "session_meta" || !payload ||
          json::StringOr(*payload, "id") != session_id)
        return base::Fail("read Codex skills: rollout session ID mismatch");
    }
    if (!native) continue;
    if (native->type == "session_meta" || native->type == "turn_context") {
      auto payload = json::DecodeRawObject(native->payload);
      if (std::string cwd = payload ? json::StringOr(*payload, "cwd") : ""; !cwd.empty())
        scanner.SetCwd(std::move(cwd));
    } else if (native->type == "response_item") {
      if (auto payload = json::DecodeRawObject(native->payload))
        scanner.Record(*native, *payload, running);
    }
  }
  if (first) return base::Fail("read Codex skills: missing rollout header");
  return SkillScan{agent::SortedSkillUses(scanner.uses()), running};
}

std::vector<std::string> Adapter::NewSkillLoads(state::Store& store, const agent::HookInput& in) {
  if (!state::IsPlainFileName(in.session_id)) return {};
  std::string root;
  if (auto rec = store.LoadSessionRecord(in.session_id); rec && *rec)
    root = (*rec)->codex_storage_root;
  if (root.empty()) root = CodexHome();
  if (root.empty()) return {};
  std::vector<fs::path> folders = StorageFolders(root);
  std::string path = in.transcript_path;
  if (path.empty()) {
    if (auto found = FindRollout(folders, in.session_id)) path = *found;
  }
  if (path.empty() || !fs::path(path).is_absolute() || !InsideStorage(path, folders)) return {};
  std::map<std::string, int64_t> offsets;
  if (auto o = store.SkillScanOffsets(in.session_id)) offsets = std::move(*o);
  auto scan = ScanCodexSkills(path, in.session_id, offsets["main"], true);
  if (!scan) return {};
  offsets["main"] = scan->offset;
  (void)store.SetSkillScanOffsets(in.session_id, offsets);
  std::vector<std::string> out;
  for (const agent::SkillUse& use : scan->uses) out.push_back(use.dir);
  return out;
}

base::Result<agent::SkillTracker::SessionSkillsResult> Adapter::SessionSkills(
    const agent::ParseOpts& opts) {
  if (!state::IsPlainFileName(opts.session_id))
    return base::Fail("read Codex skills: invalid session");
  fs::path path = TRY(state::FindRawSessionFile(opts.session_dir, opts.session_id));
  SkillScan scan = TRY(ScanCodexSkills(path, opts.session_id, 0, false));
  return SessionSkillsResult{std::move(scan.uses), {}};
}

skill::Roots Adapter::SkillRoots(const fs::path& root) {
  fs::path codex_home = CodexHome(), home = Home();
  skill::Roots roots;
  roots.plugin = {(codex_home / "plugins").string()};
  roots.organization = {"/etc/codex/skills"};
  roots.user = {(home / ".agents" / "skills").string(), (codex_home / "skills").string()};
  roots.project = {root.string()};
  return roots;
}

}  // namespace qb::trace::adapters::codex
