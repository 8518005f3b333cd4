// Which skills a Claude Code session loaded: meta messages that name a
// skill's base folder, tied to the Skill tool call or the slash command
// that caused them; read incrementally from the live transcripts at each
// hook, and whole from the store's copy at push time.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/files.h"
#include "frame/root.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/claudecode/transcript.h"
#include "trace/adapters/images.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/skill/paths.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::claudecode {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBaseDirMarker = "Base directory for this skill:";

const RE2& CommandPattern() {
  // Compiled on first use: hooks that never look for skills pay nothing.
  static const RE2 kPattern(R"(<command-name>\s*/?([^<\s]+)\s*</command-name>)");
  return kPattern;
}

bool MayHoldSkillUse(std::string_view line) {
  return line.find("\"isMeta\":true") != std::string_view::npos ||
         line.find("\"name\":\"Skill\"") != std::string_view::npos ||
         line.find("command-name") != std::string_view::npos;
}

struct Block {
  std::string type, text, id, name, skill;
};

struct SkillRecord {
  std::string type, uuid, parent_uuid, timestamp, source_tool_use_id;
  bool is_meta = false;
  std::string text;  // the record's text
  std::optional<std::vector<Block>> blocks;
};

base::Result<SkillRecord> DecodeSkillRecord(const base::Json& j) {
  if (!j.is_object()) return base::Fail("not an object");
  SkillRecord r;
  r.type = TRY(json::Text(j, "type"));
  r.uuid = TRY(json::Text(j, "uuid"));
  r.parent_uuid = TRY(json::Text(j, "parentUuid"));
  r.timestamp = TRY(json::Text(j, "timestamp"));
  r.source_tool_use_id = TRY(json::Text(j, "sourceToolUseID"));
  if (const base::Json* m = json::Member(j, "isMeta"); m && !m->is_null()) {
    if (!m->is_boolean()) return base::Fail("isMeta: want true or false");
    r.is_meta = m->get<bool>();
  }
  const base::Json* message = TRY(json::Object(j, "message"));
  if (!message) return r;
  const base::Json* content = json::Member(*message, "content");
  if (!content || content->is_null()) return r;
  if (content->is_string()) {
    r.text = content->get<std::string>();
    return r;
  }
  if (!content->is_array()) return r;
  std::vector<Block> blocks;
  for (const auto& b : *content) {
    if (!b.is_object()) return r;
    Block blk;
    auto t = json::Text(b, "type"), x = json::Text(b, "text"), i = json::Text(b, "id"),
         n = json::Text(b, "name");
    if (!t || !x || !i || !n) return r;
    blk.type = *t, blk.text = *x, blk.id = *i, blk.name = *n;
    auto in = json::Object(b, "input");
    if (!in) return r;
    if (*in) {
      auto s = json::Text(**in, "skill");
      if (!s) return r;
      blk.skill = *s;
    }
    blocks.push_back(std::move(blk));
  }
  for (const auto& b : blocks) {
    if (b.type == "text") r.text += b.text + "\n";
  }
  r.blocks = std::move(blocks);
  return r;
}

struct Start {
  std::string name, timestamp;
};

std::string_view Trim(std::string_view s) { return json::TrimSpace(s); }

base::Result<std::map<std::string, agent::SkillUse>> TranscriptSkills(const fs::path& path,
                                                                      bool in_subagent) {
  auto file = TRY(OpenRegularFile(path));
  if (!file) return base::Failf("open {}: no such file or directory", path.string());
  std::vector<SkillRecord> records;
  // A line too long to read (a pasted screenshot) holds no skill use.
  LineReader reader(file->fd(), kMaxTranscriptLine, {.pass_over_long = true});
  std::string_view line;
  while (TRY(reader.Next(line))) {
    if (reader.PassedOver() || !MayHoldSkillUse(line)) continue;
    auto j = json::Parse(json::TrimSpace(line));
    if (!j) continue;
    auto r = DecodeSkillRecord(*j);
    if (r) records.push_back(std::move(*r));
  }
  std::map<std::string, Start> tool_starts, command_starts;
  for (const auto& r : records) {
    if (r.type == "assistant" && r.blocks) {
      for (const auto& b : *r.blocks) {
        if (b.type == "tool_use" && b.name == "Skill" && !b.id.empty())
          tool_starts[b.id] = {std::string(Trim(b.skill)), r.timestamp};
      }
    } else if (r.type == "user" && !r.is_meta && !r.uuid.empty()) {
      std::string name;
      if (RE2::PartialMatch(r.text, CommandPattern(), &name))
        command_starts[r.uuid] = {name, r.timestamp};
    }
  }
  std::map<std::string, agent::SkillUse> uses;
  std::set<std::string> seen;
  for (const auto& r : records) {
    if (r.type != "user" || !r.is_meta) continue;
    std::string dir = skill::BaseDir(r.text).value_or("");
    std::optional<Start> start;
    std::string key;
    bool by_model;
    if (!r.source_tool_use_id.empty()) {
      key = "tool:" + r.source_tool_use_id;
      by_model = true;
      if (auto it = tool_starts.find(r.source_tool_use_id); it != tool_starts.end()) {
        start = it->second;
      } else if (!dir.empty()) {
        start = Start{fs::path(dir).filename().string(), r.timestamp};
      }
    } else {
      key = "command:" + r.parent_uuid;
      by_model = false;
      if (auto it = command_starts.find(r.parent_uuid); it != command_starts.end())
        start = it->second;
    }
    if (!start || start->name.empty() || !seen.insert(key).second) continue;
    std::string time = NormalizeTimestamp(start->timestamp);
    if (time.empty()) time = NormalizeTimestamp(r.timestamp);
    auto [it, inserted] = uses.try_emplace(start->name);
    agent::SkillUse& use = it->second;
    if (inserted) use.name = start->name;
    if (use.dir.empty()) use.dir = dir;
    use.Record(time, by_model, in_subagent);
  }
  return uses;
}

std::vector<fs::path> SubagentTranscripts(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with("agent-") && n.ends_with(".jsonl") && n.size() >= 12)
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Scan {
  std::vector<std::string> folders;
  int64_t offset = 0;
  int64_t long_lines = 0;  // lines past kMaxTranscriptLine, passed over
};

void ScanLine(std::string_view line, Scan& out) {
  if (line.find(kBaseDirMarker) == std::string_view::npos) return;
  auto j = json::Parse(json::TrimSpace(line));
  if (!j) return;
  auto r = DecodeSkillRecord(*j);
  if (!r || r->type != "user" || !r->is_meta) return;
  if (auto dir = skill::BaseDir(r->text); dir && !dir->empty()) out.folders.push_back(*dir);
}

// Complete lines only: a last line still being written is read by a later
// call, whole. Each byte is looked at once, and memory stays one chunk and
// one line of at most kMaxTranscriptLine bytes, as with the transcript
// copy: a longer line is passed over to its end (across calls too, since
// the offset moves past what was passed over).
base::Result<Scan> ScanSkillLoads(const fs::path& path, int64_t offset) {
  Scan out{.folders = {}, .offset = offset};
  auto file = TRY(OpenRegularFile(path));
  if (!file) return base::Failf("open {}: no such file or directory", path.string());
  struct stat st;
  if (::fstat(file->fd(), &st) != 0)
    return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (st.st_size < offset) out.offset = 0;
  if (::lseek(file->fd(), out.offset, SEEK_SET) < 0)
    return base::Fail(base::ErrnoError("seek " + path.string(), errno));
  std::string line;
  bool passing_over = false;
  int64_t pos = out.offset;
  std::vector<char> chunk(65536);
  for (;;) {
    ssize_t n = ::read(file->fd(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path.string(), errno));
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      size_t take =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - data.data()) : data.size();
      if (!passing_over && line.size() + take > kMaxTranscriptLine) {
        passing_over = true;
        std::string().swap(line);
      }
      if (!passing_over) line.append(data.data(), take);
      pos += static_cast<int64_t>(take);
      if (!nl) break;
      pos += 1;
      data.remove_prefix(take + 1);
      if (passing_over) {
        ++out.long_lines;
        passing_over = false;
      } else {
        ScanLine(line, out);
      }
      line.clear();
      out.offset = pos;
    }
    if (passing_over) out.offset = pos;
  }
  if (passing_over) ++out.long_lines;
  return out;
}

}  // namespace

base::Result<agent::SkillTracker::SessionSkillsResult> Adapter::SessionSkills(
    const agent::ParseOpts& opts) {
  fs::path main = TRY(FindJSONLPath(opts.session_dir, opts.session_id));
  auto uses = TranscriptSkills(main, false);
  if (!uses) return base::Fail(base::Wrap("read session file", uses.error()));
  SessionSkillsResult out;
  for (const fs::path& sub :
       SubagentTranscripts(state::RawSubagentDir(opts.session_dir, opts.session_id))) {
    auto more = TranscriptSkills(sub, true);
    if (!more) {
      out.warnings.push_back(
          fmt::format("the skills of subagent {} were not recorded: it could not be read",
                      sub.filename().string()));
      continue;
    }
    for (auto& [name, use] : *more) {
      auto [it, inserted] = uses->try_emplace(name, use);
      if (!inserted) it->second.Merge(use);
    }
  }
  out.uses = agent::SortedSkillUses(*uses);
  return out;
}

std::vector<std::string> Adapter::NewSkillLoads(state::Store& store, const agent::HookInput& in) {
  std::string projects = ClaudeProjectsDir();
  if (projects.empty() || !state::IsPlainFileName(in.session_id)) return {};
  fs::path folder;
  if (auto dir = TranscriptSourceDir(projects, in.transcript_path, in.session_id)) {
    folder = *dir;
  } else if (in.cwd.empty()) {
    return {};
  } else {
    folder = fs::path(projects) / EncodeCWDForClaudePath(in.cwd);
  }
  std::map<std::string, int64_t> offsets;
  if (auto o = store.SkillScanOffsets(in.session_id)) offsets = std::move(*o);
  std::vector<std::pair<std::string, fs::path>> transcripts = {
      {"main", folder / (in.session_id + ".jsonl")}};
  for (const fs::path& p : SubagentTranscripts(folder / in.session_id / "subagents"))
    transcripts.emplace_back(p.filename().string(), p);
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool changed = false;
  for (const auto& [key, path] : transcripts) {
    auto it = offsets.find(key);
    int64_t old = it == offsets.end() ? 0 : it->second;
    auto scan = ScanSkillLoads(path, old);
    if (!scan) continue;
    if (scan->long_lines > 0)
      frame::ProcessLogger().Info(
          "skill scan passed over transcript lines longer than the line bound",
          {{"path", path.string()},
           {"lines", static_cast<long long>(scan->long_lines)},
           {"bound_bytes", static_cast<long long>(kMaxTranscriptLine)},
           {"scanned_to", static_cast<long long>(scan->offset)}});
    if (scan->offset != old) {
      changed = true;
      offsets[key] = scan->offset;
    }
    for (auto& f : scan->folders) {
      if (seen.insert(f).second) out.push_back(std::move(f));
    }
  }
  if (changed) (void)store.SetSkillScanOffsets(in.session_id, offsets);
  return out;
}

skill::Roots Adapter::SkillRoots(const fs::path& root) {
  skill::Roots roots;
  if (std::string home = HomeDir(); !home.empty()) {
    roots.plugin = {(fs::path(home) / ".claude" / "plugins").string()};
    roots.user = {(fs::path(home) / ".claude" / "skills").string()};
  }
  roots.project = {root.string()};
  return roots;
}

}  // namespace qb::trace::adapters::claudecode
