#include "materials/ai/agent_config.h"

#include <fmt/core.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/gotext.h"
#include "base/hash.h"
#include "base/json_tree.h"
#include "base/url_credentials.h"
#include "frame/build_info.h"
#include "jsonschema/instance.h"
#include "materials/readers/json_members.h"
#include "materials/redaction/redactor.h"
#include "materials/redaction/scanner.h"
#include "sigstore/encoding.h"

namespace qb::materials::ai::agentconfig {

namespace fs = std::filesystem;
using base::Json;

const std::string& SchemaID() {
  static const std::string id = fmt::format(
      "https://schemas.{}/aiagentconfig/0.1/ai-agent-config.schema.json", frame::kProductDomain);
  return id;
}

namespace {

struct Pattern {
  std::string_view glob;
  std::string_view kind;
};

constexpr Pattern kShared[] = {{"AGENTS.md", "agent"}};

struct AssistantTable {
  std::string_view name;
  std::span<const Pattern> patterns;
};

constexpr Pattern kClaude[] = {
    {"CLAUDE.md", "instruction"},
    {".claude/CLAUDE.md", "instruction"},
    {".claude/settings.json", "configuration"},
    {".claude/rules/*.md", "instruction"},
    {".claude/agents/*.md", "agent"},
    {".claude/commands/*.md", "instruction"},
    {".claude/skills/*/SKILL.md", "skill"},
};
constexpr Pattern kCursor[] = {
    {".cursor/rules/*.md", "instruction"},   {".cursor/rules/*.mdc", "instruction"},
    {".cursor/rules/*/*.md", "instruction"}, {".cursor/rules/*/*.mdc", "instruction"},
    {".cursor/skills/*/SKILL.md", "skill"},  {".cursor/agents/*.md", "agent"},
};
constexpr AssistantTable kAssistants[] = {{"claude", kClaude}, {"cursor", kCursor}};

bool HasMeta(std::string_view segment) {
  return segment.find_first_of("*?[\\") != std::string_view::npos;
}

bool Exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Relative paths under `root` matching `pattern`: "*" stays within one
// segment and matches hidden names too; folders that cannot be read match
// nothing.
std::vector<std::string> Glob(const fs::path& root, std::string_view pattern) {
  std::vector<std::string> current = {""};
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string segment(pattern.substr(start, end - start));
    bool last = end == pattern.size();
    std::vector<std::string> next;
    for (const std::string& rel : current) {
      fs::path dir = rel.empty() ? root : root / rel;
      auto join = [&](const std::string& name) { return rel.empty() ? name : rel + "/" + name; };
      if (!HasMeta(segment)) {
        if (!last || Exists(dir / segment)) next.push_back(join(segment));
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      std::vector<std::string> names;
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (::fnmatch(segment.c_str(), name.c_str(), 0) == 0) names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) next.push_back(join(n));
    }
    current = std::move(next);
    if (last) break;
    start = end + 1;
  }
  // Literal segments before the last are only checked at the end.
  std::vector<std::string> out;
  for (auto& rel : current) {
    if (Exists(root / rel)) out.push_back(std::move(rel));
  }
  return out;
}

std::vector<DiscoveredFile> MatchPatterns(const fs::path& root, std::span<const Pattern> table) {
  std::vector<DiscoveredFile> out;
  std::set<std::string> taken;
  for (const Pattern& p : table) {
    for (std::string& rel : Glob(root, p.glob)) {
      std::string native = fs::path(rel).make_preferred().string();
      if (!taken.insert(native).second) continue;
      out.push_back({native, std::string(p.kind)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.path < b.path; });
  return out;
}

base::Error ErrnoError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return base::Error::New(fmt::format("{} {}: {}", op, p.string(), ec.message()));
}

// Reads `path` only when its resolved form stays inside `resolved_root`.
base::Result<std::string> SafeReadFile(const fs::path& path, const fs::path& resolved_root) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::Fail(ErrnoError("lstat", path, ec));
  fs::path rel = resolved.lexically_relative(resolved_root);
  std::string r = rel.string();
  if (rel.empty() || r == ".." ||
      r.starts_with(std::string("..") + char(fs::path::preferred_separator))) {
    return base::Fail("path escapes root directory via symlink");
  }
  // The resolved path holds no link; refusing one at the end keeps a link
  // swapped in after the check from being followed.
  return base::ReadFileNoFollow(resolved);
}

// Member names matched exactly first, then regardless of case.
base::Result<MCPServer> DecodeServer(std::string name, jsonschema::Instance v) {
  MCPServer s;
  s.name = std::move(name);
  if (json_members::Absent(v)) return s;
  if (v.GetKind() != jsonschema::Kind::kObject) {
    return base::Failf("cannot unmarshal {} into field mcpServers.{} of type object",
                       jsonschema::KindName(v.GetKind()), s.name);
  }
  TRY(json_members::Text(v, "command", s.command));
  TRY(json_members::Texts(v, "args", s.args));
  TRY(json_members::Text(v, "url", s.url));
  jsonschema::Instance env = json_members::Member(v, "env");
  if (!json_members::Absent(env)) {
    if (env.GetKind() != jsonschema::Kind::kObject) {
      return base::Failf("cannot unmarshal {} into field env of type map",
                         jsonschema::KindName(env.GetKind()));
    }
    std::set<std::string> keys;
    for (size_t i = 0; i < env.Size(); ++i) {
      jsonschema::Instance ev = env.Member(i);
      if (!json_members::Absent(ev) && ev.GetKind() != jsonschema::Kind::kString) {
        return base::Failf("cannot unmarshal {} into field env of type string",
                           jsonschema::KindName(ev.GetKind()));
      }
      keys.insert(std::string(env.Key(i)));
    }
    s.env_keys.assign(keys.begin(), keys.end());
  }
  jsonschema::Instance disabled = json_members::Member(v, "disabled");
  if (!json_members::Absent(disabled)) {
    if (disabled.GetKind() != jsonschema::Kind::kBoolean) {
      return base::Failf("cannot unmarshal {} into field disabled of type bool",
                         jsonschema::KindName(disabled.GetKind()));
    }
    s.disabled = disabled.Boolean();
  }
  return s;
}

void Sorted(std::vector<MCPServer>& servers) {
  std::stable_sort(servers.begin(), servers.end(),
                   [](const MCPServer& a, const MCPServer& b) { return a.name < b.name; });
}

// Whether a flag or variable name says its value is a credential
// ("--token", "--api-key", "GITHUB_TOKEN", "DB_PASSWORD").
bool NamesCredential(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') continue;
    n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view word : {"token", "secret", "password", "passwd", "apikey", "credential",
                                "privatekey", "accesskey", "authorization", "bearer"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsVariableName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The arguments of a server as stored: the value of a credential flag
// ("--token x", "--api-key=x") and of a credential variable handed on the
// command line ("-e GITHUB_TOKEN=x") become the placeholder.
std::vector<std::string> StoredArgs(std::vector<std::string> args) {
  const std::string placeholder(kEnvValuePlaceholder);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    size_t eq = a.find('=');
    if (a.starts_with('-')) {
      if (eq != std::string::npos) {
        if (NamesCredential(std::string_view(a).substr(0, eq)))
          a = a.substr(0, eq + 1) + placeholder;
      } else if (NamesCredential(a) && i + 1 < args.size() && !args[i + 1].starts_with('-')) {
        args[++i] = placeholder;
      }
    } else if (eq != std::string::npos && IsVariableName(std::string_view(a).substr(0, eq)) &&
               NamesCredential(std::string_view(a).substr(0, eq))) {
      a = a.substr(0, eq + 1) + placeholder;
    }
  }
  return args;
}

// Every member value of an object under a key "env", at any depth, becomes
// the placeholder. True when anything was replaced.
bool BlankEnvValues(base::JsonTree& v);

// The arguments and address of each server of an "mcpServers" object, as
// the evidence's server list keeps them. True when anything was replaced.
bool BlankServerCredentials(base::JsonTree& servers) {
  bool changed = false;
  for (auto& [name, server] : *servers.Object()) {
    auto* o = server.Object();
    if (!o) continue;
    for (auto& [k, e] : *o) {
      if (k == "url" && e.String()) {
        std::string masked = base::MaskUrlPasswords(*e.String(), kEnvValuePlaceholder);
        if (masked != *e.String()) e = base::JsonTree(std::move(masked)), changed = true;
      } else if (k == "args" && e.Array()) {
        std::vector<std::string> args;
        for (auto& a : *e.Array()) {
          if (a.String()) args.push_back(*a.String());
        }
        if (args.size() != e.Array()->size()) continue;  // no command line: left to the scan
        std::vector<std::string> stored = StoredArgs(args);
        for (size_t i = 0; i < stored.size(); ++i) {
          if (stored[i] == args[i]) continue;
          (*e.Array())[i] = base::JsonTree(std::move(stored[i]));
          changed = true;
        }
      }
    }
  }
  return changed;
}

bool BlankEnvValues(base::JsonTree& v) {
  bool changed = false;
  if (auto* a = v.Array()) {
    for (auto& e : *a) changed |= BlankEnvValues(e);
  } else if (auto* o = v.Object()) {
    for (auto& [k, e] : *o) {
      if (k == "env" && e.Object()) {
        for (auto& [name, value] : *e.Object()) {
          value = base::JsonTree(std::string(kEnvValuePlaceholder));
          changed = true;
        }
        continue;
      }
      if (e.Object() && strcasecmp(k.c_str(), "mcpServers") == 0)
        changed |= BlankServerCredentials(e);
      changed |= BlankEnvValues(e);
    }
  }
  return changed;
}

// What is stored of a configuration file before the secret scan. Its "env"
// values are the API keys and MCP credentials of the assistant, so a file
// that decodes as an object keeps their names only and is written compact
// with sorted keys; `*text` is false then, true for a file that does not
// decode (it is stored as a text).
std::string StoredConfiguration(std::string bytes, bool* text) {
  auto tree = base::ParseJsonTree(bytes);
  *text = !(tree && tree->Object());
  if (*text || !BlankEnvValues(*tree)) return bytes;
  return base::EncodeJsonTree(*tree);
}

// Every file's content goes through the secret redaction the session
// transcripts get, with its placeholders: instruction files, agents,
// commands and skills are written by hand and hold pasted tokens as often
// as settings do.
class ContentRedactor {
 public:
  base::Result<redaction::Redaction> Redact(const base::Context& ctx, std::string_view text) {
    if (!redactor_) {
      auto scanner = redaction::DefaultScanner();
      if (!scanner)
        return base::Fail(base::Wrap("initialising the secret scanner", scanner.error()));
      redactor_ = redaction::Redactor::New(*scanner);
    }
    return redactor_->RedactText(ctx, text);
  }

 private:
  std::optional<redaction::Redactor> redactor_;
};

// A server's command line and address as stored: credential arguments
// and URL passwords replaced, then every text through the secret scan
// the files get, so a token in a server is no more kept than in CLAUDE.md.
base::Status RedactServer(const base::Context& ctx, ContentRedactor& redactor, MCPServer& s) {
  const std::string placeholder(kEnvValuePlaceholder);
  auto scan = [&](std::string& text) -> base::Status {
    if (text.empty()) return base::Ok();
    text = base::MaskUrlPasswords(text, placeholder);
    auto redacted = TRY(redactor.Redact(ctx, text));
    if (redacted.report.Changed()) text = std::move(redacted.document);
    return base::Ok();
  };
  TRY(scan(s.command));
  s.args = StoredArgs(std::move(s.args));
  for (auto& a : s.args) TRY(scan(a));
  TRY(scan(s.url));
  return base::Ok();
}

}  // namespace

base::Result<std::map<std::string, std::vector<DiscoveredFile>>> DiscoverAll(const fs::path& root) {
  std::map<std::string, std::vector<DiscoveredFile>> out;
  std::vector<DiscoveredFile> shared = MatchPatterns(root, kShared);
  for (const AssistantTable& a : kAssistants) {
    std::vector<DiscoveredFile> own = MatchPatterns(root, a.patterns);
    if (own.empty()) continue;
    std::set<std::string> paths;
    for (const auto& f : own) paths.insert(f.path);
    for (const auto& f : shared) {
      if (!paths.contains(f.path)) own.push_back(f);
    }
    std::sort(own.begin(), own.end(),
              [](const DiscoveredFile& x, const DiscoveredFile& y) { return x.path < y.path; });
    out[std::string(a.name)] = std::move(own);
  }
  return out;
}

base::Result<std::vector<MCPServer>> ExtractMCPServers(std::string_view bytes) {
  auto doc = TRY(jsonschema::Document::Parse(std::string(bytes)));
  jsonschema::Instance root = doc->Root();
  if (root.GetKind() == jsonschema::Kind::kNull) return std::vector<MCPServer>{};
  if (root.GetKind() != jsonschema::Kind::kObject) {
    return base::Failf("cannot unmarshal {} into the MCP configuration",
                       jsonschema::KindName(root.GetKind()));
  }
  jsonschema::Instance servers = json_members::Member(root, "mcpServers");
  std::vector<MCPServer> out;
  if (json_members::Absent(servers)) return out;
  if (servers.GetKind() != jsonschema::Kind::kObject) {
    return base::Failf("cannot unmarshal {} into field mcpServers of type map",
                       jsonschema::KindName(servers.GetKind()));
  }
  // A name repeated within the object keeps its last value, as a map does.
  std::map<std::string, jsonschema::Instance> by_name;
  for (size_t i = 0; i < servers.Size(); ++i) {
    by_name[std::string(servers.Key(i))] = servers.Member(i);
  }
  for (auto& [name, v] : by_name) out.push_back(TRY(DecodeServer(name, v)));
  Sorted(out);
  return out;
}

base::Result<Data> Build(const base::Context& ctx, const fs::path& root,
                         const std::vector<DiscoveredFile>& files, std::string_view agent,
                         const std::optional<GitContext>& git, const base::Logger& logger) {
  std::error_code ec;
  fs::path resolved_root = fs::canonical(root, ec);
  if (ec) return base::Fail(base::Wrap("resolving root dir", ErrnoError("lstat", root, ec)));

  Data d;
  d.agent.name = std::string(agent);
  d.git_context = git;
  std::vector<std::string> hash_parts;
  std::vector<std::pair<std::string, std::string>> settings;  // path, bytes as read
  ContentRedactor redactor;
  for (const DiscoveredFile& f : files) {
    auto bytes = SafeReadFile(root / f.path, resolved_root);
    if (!bytes) return base::Fail(base::Wrap(f.path, bytes.error()));
    std::string stored = *bytes;
    bool not_object = false;
    if (f.kind == "configuration") {
      stored = StoredConfiguration(std::move(stored), &not_object);
      if (fs::path(f.path).filename() == "settings.json") settings.emplace_back(f.path, *bytes);
    }
    auto redacted = redactor.Redact(ctx, stored);
    if (!redacted) return base::Fail(base::Wrap(f.path, redacted.error()));
    if (not_object) {
      logger.Warn(
          "configuration file is not a JSON object: stored with its detected secrets redacted",
          {{"path", f.path}, {"count", static_cast<long long>(redacted->report.replacements)}});
    }
    if (redacted->report.Changed()) stored = std::move(redacted->document);
    std::string digest = base::Sha256Hex(stored);
    hash_parts.push_back(f.path + ":" + digest);
    d.config_files.push_back(
        {f.path, f.kind, digest, static_cast<int64_t>(stored.size()), std::move(stored)});
  }

  std::set<std::string> names;
  auto add = [&](std::vector<MCPServer> servers) {
    for (auto& s : servers) {
      if (names.insert(s.name).second) d.mcp_servers.push_back(std::move(s));
    }
  };
  if (auto mcp = SafeReadFile(resolved_root / ".mcp.json", resolved_root)) {
    auto servers = ExtractMCPServers(*mcp);
    if (servers) {
      add(std::move(*servers));
    } else {
      logger.Debug("failed to parse MCP servers",
                   {{"error", servers.error()}, {"path", ".mcp.json"}});
    }
  }
  for (const auto& [path, bytes] : settings) {
    auto servers = ExtractMCPServers(bytes);
    if (!servers) {
      logger.Debug("failed to parse MCP servers from settings",
                   {{"error", servers.error()}, {"path", path}});
      continue;
    }
    add(std::move(*servers));
  }
  for (auto& s : d.mcp_servers) {
    if (auto st = RedactServer(ctx, redactor, s); !st)
      return base::Fail(base::Wrapf(st.error(), "MCP server {}: {}", base::Quote(s.name)));
  }
  Sorted(d.mcp_servers);

  std::sort(hash_parts.begin(), hash_parts.end());
  std::string joined;
  for (const auto& p : hash_parts) joined += p;
  d.config_hash = base::Sha256Hex(joined);
  return d;
}

Evidence NewEvidence(Data data) {
  return Evidence{std::string(kEvidenceID), SchemaID(), std::move(data)};
}

Json DataJSON(const Data& d) {
  Json j = Json::object();
  Json agent = Json::object();
  agent["name"] = d.agent.name;
  if (!d.agent.version.empty()) agent["version"] = d.agent.version;
  j["agent"] = std::move(agent);
  j["config_hash"] = d.config_hash;
  if (d.git_context) {
    Json g = Json::object();
    if (!d.git_context->repository.empty()) g["repository"] = d.git_context->repository;
    if (!d.git_context->branch.empty()) g["branch"] = d.git_context->branch;
    if (!d.git_context->commit_sha.empty()) g["commit_sha"] = d.git_context->commit_sha;
    j["git_context"] = std::move(g);
  }
  Json files = Json::array();
  for (const ConfigFile& f : d.config_files) {
    Json fj = Json::object();
    fj["path"] = f.path;
    fj["kind"] = f.kind;
    fj["sha256"] = f.sha256;
    fj["size"] = f.size;
    fj["content"] = sigstore::Base64Encode(f.content);
    files.push_back(std::move(fj));
  }
  j["config_files"] = std::move(files);
  if (d.permissions) j["permissions"] = *d.permissions;
  if (!d.mcp_servers.empty()) {
    Json servers = Json::array();
    for (const MCPServer& s : d.mcp_servers) {
      Json sj = Json::object();
      sj["name"] = s.name;
      if (!s.command.empty()) sj["command"] = s.command;
      if (!s.args.empty()) sj["args"] = s.args;
      if (!s.url.empty()) sj["url"] = s.url;
      if (!s.env_keys.empty()) sj["env_keys"] = s.env_keys;
      if (s.disabled) sj["disabled"] = true;
      servers.push_back(std::move(sj));
    }
    j["mcp_servers"] = std::move(servers);
  }
  if (d.subagents) j["subagents"] = *d.subagents;
  return j;
}

std::string EncodeEvidence(const Evidence& e) {
  return EncodeEnvelope(e.id, e.schema, DataJSON(e.data));
}

namespace {

const Field kAgentFields[] = {{"name", &kStringShape}, {"version", &kStringShape}};
const Shape kAgentShape{Type::kObject, nullptr, kAgentFields};
const Field kGitFields[] = {
    {"repository", &kStringShape}, {"branch", &kStringShape}, {"commit_sha", &kStringShape}};
const Shape kGitShape{Type::kObject, nullptr, kGitFields};
const Field kFileFields[] = {{"path", &kStringShape},
                             {"kind", &kStringShape},
                             {"sha256", &kStringShape},
                             {"size", &kIntegerShape},
                             {"content", &kStringShape}};
const Shape kFileShape{Type::kObject, nullptr, kFileFields};
const Shape kFilesShape{Type::kArray, &kFileShape};
const Field kServerFields[] = {{"name", &kStringShape},      {"command", &kStringShape},
                               {"args", &kStringsShape},     {"url", &kStringShape},
                               {"env_keys", &kStringsShape}, {"disabled", &kBoolShape}};
const Shape kServerShape{Type::kObject, nullptr, kServerFields};
const Shape kServersShape{Type::kArray, &kServerShape};
const Field kDataFields[] = {{"agent", &kAgentShape},     {"config_hash", &kStringShape},
                             {"git_context", &kGitShape}, {"config_files", &kFilesShape},
                             {"permissions", &kAnyShape}, {"mcp_servers", &kServersShape},
                             {"subagents", &kAnyShape}};
const Shape kDataShape{Type::kObject, nullptr, kDataFields};

}  // namespace

const Shape& DataShape() { return kDataShape; }

}  // namespace qb::materials::ai::agentconfig
