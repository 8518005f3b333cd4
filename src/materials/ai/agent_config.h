// AI agent configuration: the files that steer the coding assistants of a
// repository (instructions, settings, sub-agents, commands, skills), found
// per assistant and turned into evidence with each file's content, size and
// SHA-256, one combined hash for drift detection, and the MCP servers the
// configuration declares (names of their environment variables only).
//
//   auto found = TRY(agentconfig::DiscoverAll(root));          // "claude" -> files
//   auto data = TRY(agentconfig::Build(ctx, root, found["claude"], "claude", git, log));
//   std::string doc = agentconfig::EncodeEvidence(agentconfig::NewEvidence(data));
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "materials/ai/typed.h"

namespace qb::materials::ai::agentconfig {

inline constexpr std::string_view kEvidenceID = "QUILLBEAM_AI_AGENT_CONFIG";
// "https://schemas.<product domain>/aiagentconfig/0.1/ai-agent-config.schema.json".
const std::string& SchemaID();

// "instruction", "configuration", "agent" or "skill".
using ConfigFileKind = std::string;

struct DiscoveredFile {
  std::string path;  // relative to the working folder
  ConfigFileKind kind;
  bool operator==(const DiscoveredFile&) const = default;
};

struct Agent {
  std::string name;
  std::string version;
};

struct GitContext {
  std::string repository;
  std::string branch;
  std::string commit_sha;
};

struct ConfigFile {
  std::string path;
  ConfigFileKind kind;
  std::string sha256;  // 64 lower-case hex digits of the stored content
  int64_t size = 0;
  std::string content;  // the stored bytes (standard base64 in the document)
};

struct MCPServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> env_keys;  // sorted; values are never taken
  bool disabled = false;
};

struct Data {
  Agent agent;
  std::string config_hash;
  std::optional<GitContext> git_context;
  std::vector<ConfigFile> config_files;
  std::optional<base::Json> permissions;
  std::vector<MCPServer> mcp_servers;
  std::optional<base::Json> subagents;
};

struct Evidence {
  std::string id;
  std::string schema;
  Data data;
};

// Assistant name to its files, sorted by path: its own files plus the
// shared AGENTS.md; an assistant with none of its own is left out.
base::Result<std::map<std::string, std::vector<DiscoveredFile>>> DiscoverAll(
    const std::filesystem::path& root);

// The evidence of one assistant. Every file is read through its resolved
// path, which must stay inside the resolved root ("<path>: path escapes
// root directory via symlink"). The values of "env" objects of a
// configuration file are not stored (see agent_config.cpp).
base::Result<Data> Build(const base::Context& ctx, const std::filesystem::path& root,
                         const std::vector<DiscoveredFile>& files, std::string_view agent,
                         const std::optional<GitContext>& git, const base::Logger& logger);

// The servers of one MCP configuration ({"mcpServers": {name: {...}}}),
// sorted by name; the decoding error otherwise.
base::Result<std::vector<MCPServer>> ExtractMCPServers(std::string_view bytes);

Evidence NewEvidence(Data data);
base::Json DataJSON(const Data& data);
std::string EncodeEvidence(const Evidence& evidence);

// The JSON types of the payload, for the typed decoding of a document.
const Shape& DataShape();

// The placeholder that stands for every environment value of a stored
// configuration file.
inline constexpr std::string_view kEnvValuePlaceholder = "[QUILLBEAM_TRACE_REDACTED]";

}  // namespace qb::materials::ai::agentconfig
