// Skills of a Pi session: SKILL.md files that the model read whole with the
// "read" tool (inside the skill folders Pi knows), and skill blocks that the
// user's prompt embeds, on the session's selected branch.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>

#include "base/json_tree.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/pi/adapter.h"
#include "trace/adapters/pi/session.h"
#include "trace/adapters/pi/tree_json.h"
#include "trace/adapters/regular_file.h"
#include "trace/skill/paths.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::pi {

namespace fs = std::filesystem;

namespace {

std::string Home() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "";
}

std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A path as Pi's tools resolve it: one "@" dropped, "~/" under the home
// folder, relative against an absolute working folder.
std::string SkillFilePath(std::string_view path, std::string_view cwd) {
  if (path.starts_with('@')) path.remove_prefix(1);
  if (path.starts_with("~/")) {
    std::string home = Home();
    if (home.empty()) return {};
    return Clean(fs::path(home) / std::string(path.substr(2)));
  }
  fs::path p{std::string(path)};
  if (p.is_absolute()) return Clean(p);
  fs::path base{std::string(cwd)};
  if (path.empty() || !base.is_absolute()) return {};
  return Clean(base / p);
}

std::string AgentDir(std::string_view cwd) {
  const char* env = std::getenv("PI_CODING_AGENT_DIR");
  std::string dir = env && *env ? env : "";
  if (dir.empty()) {
    std::string home = Home();
    if (home.empty()) return {};
    dir = (fs::path(home) / ".pi" / "agent").string();
  }
  return SkillFilePath(dir, cwd);
}

// The root of the git work tree holding `dir`, or "" outside one.
std::string RepoRoot(const fs::path& dir) {
  for (fs::path at = dir;; at = at.parent_path()) {
    struct stat st;
    if (::lstat((at / ".git").c_str(), &st) == 0) return at.string();
    if (at == at.parent_path()) return {};
  }
}

std::vector<std::string> ModelSkillRoots(std::string_view cwd_text) {
  fs::path cwd{std::string(cwd_text)};
  std::vector<std::string> roots;
  if (!cwd.is_absolute()) return roots;
  cwd = cwd.lexically_normal();
  for (const char* sub : {".pi/skills", ".pi/git", ".pi/npm/node_modules"})
    roots.push_back(Clean(cwd / sub));
  const std::string repo = RepoRoot(cwd);
  for (fs::path at = cwd;; at = at.parent_path()) {
    roots.push_back(Clean(at / ".agents" / "skills"));
    if ((!repo.empty() && Clean(at) == Clean(repo)) || at == at.parent_path()) break;
  }
  std::string home = Home();
  if (!home.empty()) {
    std::string agent = AgentDir(cwd_text);
    if (!agent.empty()) {
      for (const char* sub : {"skills", "git", "npm/node_modules"})
        roots.push_back(Clean(fs::path(agent) / sub));
    }
    roots.push_back(Clean(fs::path(home) / ".agents" / "skills"));
  }
  return roots;
}

// The text of message content: a JSON text, or the text items joined.
std::string MessageText(const base::JsonTree* content) {
  if (!content) return {};
  if (content->String()) return *content->String();
  const base::JsonArray* items = content->Array();
  if (!items) return {};
  std::string out;
  bool first = true;
  for (const auto& item : *items) {
    const base::JsonTree* type = Get(&item, "type");
    const base::JsonTree* text = Get(&item, "text");
    if (!item.Object() || (type && !type->String() && !IsNull(type)) ||
        (text && !text->String() && !IsNull(text)))
      return {};
    if (TextOf(type) != "text") continue;
    if (!first) out.push_back('\n');
    first = false;
    out += TextOf(text);
  }
  return out;
}

struct ReadCall {
  std::string path;
  int64_t offset = 0;
  bool has_limit = false;
};

std::optional<ReadCall> DecodeReadCall(const base::JsonTree* args) {
  if (!args || !args->Object()) return std::nullopt;
  ReadCall c;
  const base::JsonTree* path = Get(args, "path");
  if (path && !path->String() && !IsNull(path)) return std::nullopt;
  c.path = TextOf(path);
  const base::JsonTree* offset = Get(args, "offset");
  if (!IsNull(offset)) {
    const auto* n = std::get_if<base::JsonNumber>(&offset->value);
    if (!n) return std::nullopt;
    if (n->text == "1") {
      c.offset = 1;
    } else if (auto w = WholeNumberText(n->text)) {
      c.offset = *w;
    } else {
      c.offset = -1;  // any other number: not a read from the top
    }
  }
  const base::JsonTree* limit = Get(args, "limit");
  if (!IsNull(limit)) {
    if (!std::holds_alternative<base::JsonNumber>(limit->value)) return std::nullopt;
    c.has_limit = true;
  }
  return c;
}

std::string ReadSkillName(const ReadCall& call, const base::JsonTree* content) {
  if ((call.offset != 0 && call.offset != 1) || call.has_limit) return {};
  std::string text = MessageText(content);
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  if (!text.starts_with("---\n")) return {};
  size_t end = text.find("\n---", 3);
  if (end == std::string::npos) return {};
  std::string front = text.substr(4, end - 4 + 1);
  std::string name, description;
  try {
    YAML::Node doc = YAML::Load(front);
    if (!doc.IsMap()) return {};
    if (doc["name"] && doc["name"].IsScalar()) name = doc["name"].as<std::string>();
    if (doc["description"] && doc["description"].IsScalar())
      description = doc["description"].as<std::string>();
  } catch (const YAML::Exception&) {
    return {};
  }
  if (json::TrimSpace(description).empty()) return {};
  if (!name.empty()) return name;
  return fs::path(call.path).parent_path().filename().string();
}

// "<skill name="…" location="…">\n…\n</skill>", then optionally an empty
// line and the user's own words.
bool UserSkillBlock(const std::string& text, std::string& name, std::string& location) {
  static const RE2 kBlock(
      R"re((?s)<skill name="([^"]+)" location="([^"]+)">\n.*\n</skill>(?:\n\n.*)?)re");
  return RE2::FullMatch(text, kBlock, &name, &location);
}

}  // namespace

std::vector<agent::SkillUse> SelectedSkills(const ParsedSession& s, int64_t after) {
  std::map<std::string, ReadCall> pending;
  std::map<std::string, agent::SkillUse> uses;
  std::vector<std::string> model_roots;
  bool roots_known = false;
  auto record = [&](const Entry& e, const std::string& name, const std::string& path, bool model) {
    if (e.line <= after || name.empty()) return;
    std::string file = SkillFilePath(path, s.header.cwd);
    if (file.empty() || fs::path(file).filename() != "SKILL.md") return;
    if (model) {
      if (!roots_known) model_roots = ModelSkillRoots(s.header.cwd), roots_known = true;
      bool inside = false;
      for (const auto& r : model_roots) inside = inside || skill::Within(file, r);
      if (!inside) return;
    }
    std::string dir = fs::path(file).parent_path().string();
    auto [it, fresh] = uses.try_emplace(dir);
    if (fresh) {
      it->second.name = name;
      it->second.dir = dir;
    }
    it->second.Record(e.timestamp, model, false);
  };
  for (const Entry* e : s.selected) {
    if (e->type != "message") continue;
    auto tree = base::ParseJsonTree(e->raw);
    if (!tree) continue;
    const base::JsonTree* msg = Get(&*tree, "message");
    if (!msg || !msg->Object()) continue;
    const base::JsonTree* role = Get(msg, "role");
    const base::JsonTree* call_id = Get(msg, "toolCallId");
    const base::JsonTree* tool = Get(msg, "toolName");
    const base::JsonTree* is_error = Get(msg, "isError");
    bool bad = false;
    for (const base::JsonTree* t : {role, call_id, tool})
      bad = bad || (t && !t->String() && !IsNull(t));
    if (is_error && !IsNull(is_error) && !std::holds_alternative<bool>(is_error->value)) bad = true;
    if (bad) continue;
    const std::string r = TextOf(role);
    const base::JsonTree* content = Get(msg, "content");
    if (r == "assistant") {
      if (!content || !content->Array()) continue;
      for (const auto& item : *content->Array()) {
        if (TextOf(Get(&item, "type")) != "toolCall" || TextOf(Get(&item, "name")) != "read")
          continue;
        std::string id = TextOf(Get(&item, "id"));
        if (id.empty()) continue;
        if (auto c = DecodeReadCall(Get(&item, "arguments"))) pending[id] = std::move(*c);
      }
    } else if (r == "toolResult") {
      auto it = pending.find(TextOf(call_id));
      if (it == pending.end()) continue;
      ReadCall call = std::move(it->second);
      pending.erase(it);
      bool failed = is_error && std::holds_alternative<bool>(is_error->value) &&
                    std::get<bool>(is_error->value);
      if (failed || TextOf(tool) != "read") continue;
      record(*e, ReadSkillName(call, content), call.path, true);
    } else if (r == "user") {
      std::string name, location;
      if (UserSkillBlock(MessageText(content), name, location)) record(*e, name, location, false);
    }
  }
  return agent::SortedSkillUses(uses);
}

base::Result<agent::SkillTracker::SessionSkillsResult> Adapter::SessionSkills(
    const agent::ParseOpts& opts) {
  if (!ValidSessionID(opts.session_id)) return base::Fail("read Pi skills: invalid session");
  auto path = TRY(state::FindRawSessionFile(opts.session_dir, opts.session_id));
  auto data = ReadRegularFile(path);
  if (!data || !*data) return base::Fail("read Pi skills: transcript unavailable");
  ParsedSession s = TRY(ParseJSONL(**data, opts.session_id));
  return SessionSkillsResult{SelectedSkills(s, 0), {}};
}

namespace {

struct Tail {
  int64_t end = 0;
  bool marker = false, reset = false;
};

// Only complete lines count: an unfinished last line waits for the next scan.
// The file is read a block at a time and no line is held: of the current
// line only its last bytes are kept, enough to find a marker that a block
// boundary cuts, so a huge file (or one without a line break) costs one pass
// and one buffer.
base::Result<Tail> ScanSkillTail(const fs::path& path, int64_t from) {
  static constexpr std::string_view kMarkers[] = {"\"toolName\":\"read\"", "<skill name="};
  static constexpr size_t kKeep = kMarkers[0].size() - 1;
  static_assert(kMarkers[0].size() >= kMarkers[1].size());
  auto marked = [](std::string_view s) {
    for (std::string_view m : kMarkers)
      if (s.find(m) != std::string_view::npos) return true;
    return false;
  };
  auto f = RegularFile::Open(path);
  if (!f || !*f) return base::Fail("read Pi skills: transcript unavailable");
  struct stat st;
  if (::fstat((*f)->fd(), &st) != 0) return base::Fail("read Pi skills: transcript unavailable");
  Tail t;
  if (st.st_size < from) {
    t.reset = true;
    from = 0;
  }
  if (::lseek((*f)->fd(), from, SEEK_SET) < 0)
    return base::Fail("read Pi skills: transcript unavailable");
  t.end = from;
  int64_t at = from;
  std::string tail;  // the current line's last kKeep bytes
  bool line_marked = false;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read((*f)->fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read Pi skills: transcript unavailable");
    }
    if (n == 0) break;
    std::string_view block(buf.data(), static_cast<size_t>(n));
    while (!block.empty()) {
      size_t nl = block.find('\n');
      std::string_view piece = block.substr(0, nl);
      if (!line_marked) {
        std::string joint = tail;
        joint.append(piece.substr(0, std::min(piece.size(), kKeep)));
        line_marked = marked(joint) || marked(piece);
      }
      if (piece.size() >= kKeep) {
        tail.assign(piece.substr(piece.size() - kKeep));
      } else {
        tail.append(piece);
        if (tail.size() > kKeep) tail.erase(0, tail.size() - kKeep);
      }
      if (nl == std::string_view::npos) {
        at += static_cast<int64_t>(piece.size());
        break;
      }
      at += static_cast<int64_t>(piece.size() + 1);
      t.end = at;
      t.marker = t.marker || line_marked;
      line_marked = false;
      tail.clear();
      block.remove_prefix(nl + 1);
    }
  }
  return t;
}

}  // namespace

std::vector<std::string> Adapter::NewSkillLoads(state::Store& store, const agent::HookInput& in) {
  if (!ValidSessionID(in.session_id) || !fs::path(in.transcript_path).is_absolute()) return {};
  std::map<std::string, int64_t> offsets;
  if (auto o = store.SkillScanOffsets(in.session_id)) offsets = std::move(*o);
  const bool had_bytes = offsets.contains("pi-bytes");
  const int64_t previous = had_bytes ? offsets["pi-bytes"] : 0;
  auto tail = ScanSkillTail(in.transcript_path, previous);
  if (!tail) return {};
  if (tail->reset) offsets["main"] = 0;
  if (tail->end == previous && !tail->reset) return {};
  if (had_bytes && !tail->marker) {
    offsets["pi-bytes"] = tail->end;
    (void)store.SetSkillScanOffsets(in.session_id, offsets);
    return {};
  }
  auto f = RegularFile::Open(in.transcript_path);
  if (!f || !*f) return {};
  std::string data(static_cast<size_t>(tail->end), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread((*f)->fd(), data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  auto s = ParseJSONL(data, in.session_id);
  if (!s) return {};
  int64_t last = 0;
  for (const Entry* e : s->selected) last = std::max(last, e->line);
  const int64_t done = offsets.contains("main") ? offsets["main"] : 0;
  std::vector<std::string> dirs;
  for (const auto& u : SelectedSkills(*s, last < done ? 0 : done)) {
    if (std::find(dirs.begin(), dirs.end(), u.dir) == dirs.end()) dirs.push_back(u.dir);
  }
  offsets["main"] = last;
  offsets["pi-bytes"] = tail->end;
  if (!store.SetSkillScanOffsets(in.session_id, offsets)) return {};
  return dirs;
}

skill::Roots Adapter::SkillRoots(const fs::path& root) {
  skill::Roots r;
  r.project = {root.string()};
  std::string home = Home();
  if (home.empty()) return r;
  std::string agent = AgentDir(root.string());
  if (!agent.empty()) {
    r.plugin = {Clean(fs::path(agent) / "git"), Clean(fs::path(agent) / "npm" / "node_modules")};
    r.user.push_back(Clean(fs::path(agent) / "skills"));
  }
  r.plugin.push_back(Clean(root / ".pi" / "git"));
  r.plugin.push_back(Clean(root / ".pi" / "npm" / "node_modules"));
  r.user.push_back(Clean(fs::path(home) / ".agents" / "skills"));
  return r;
}

}  // namespace qb::trace::adapters::pi
