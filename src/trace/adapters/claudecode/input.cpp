#include <fstream>

#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/claudecode/hooks.h"
#include "trace/adapters/json/hook_payload.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/json/writer.h"
#include "trace/adapters/snapshots.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::claudecode {

namespace {

// Path elements split at both separators.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The last element of the folder two levels above the file.
std::string_view GrandparentName(std::string_view path) {
  auto el = Elements(path);
  return el.size() >= 3 ? el[el.size() - 3] : std::string_view();
}

bool IsCopilotPayload(bool has_timestamp, std::string_view session_id_camel,
                      std::string_view transcript) {
  if (!session_id_camel.empty()) return true;
  auto el = Elements(transcript);
  if (!el.empty() && el.back() == "events.jsonl" && GrandparentName(transcript) == "session-state")
    return true;
  return has_timestamp && !IsClaudeTranscript(transcript);
}

bool ValidShellKey(std::string_view key) {
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsClaudeTranscript(std::string_view path) {
  auto el = Elements(path);
  if (el.empty()) return false;
  std::string_view name = el.back();
  // The extension runs from the last "." of the last element.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(dot) != ".jsonl") return false;
  return GrandparentName(path) == "projects";
}

base::Result<agent::HookInput> DecodeHookInput(std::string_view payload) {
  auto payload_json = TRY(json::DecodeHookPayload(payload));
  const base::Json& j = payload_json.json;
  agent::HookInput in = std::move(payload_json.input);
  std::string cursor_version = TRY_WRAP("decode hook input", json::Text(j, "cursor_version"));
  std::string session_camel = TRY_WRAP("decode hook input", json::Text(j, "sessionId"));
  const base::Json* ts = json::Member(j, "timestamp");
  if (!cursor_version.empty() ||
      IsCopilotPayload(ts != nullptr && !ts->is_null(), session_camel, in.transcript_path)) {
    return agent::HookInput{};
  }
  if (const base::Json* ti = json::Member(j, "tool_input"); ti && !ti->is_null()) {
    in.raw_tool_input = nlohmann::json(*ti);
    if (ti->is_object()) {
      in.file_path = TRY_WRAP("decode hook input", json::Text(*ti, "file_path"));
      // NotebookEdit names its notebook so; the notebook is a JSON file like
      // any other, whose lines the cell changes.
      if (in.file_path.empty())
        in.file_path = TRY_WRAP("decode hook input", json::Text(*ti, "notebook_path"));
      in.command = TRY_WRAP("decode hook input", json::Text(*ti, "command"));
    }
  }
  in.tool_failed = in.hook_event_name == "PostToolUseFailure";
  return in;
}

base::Result<agent::HookInput> Adapter::ReadHookInput(std::istream& in) {
  // A longer payload is cut here and then fails to decode.
  std::string bytes = TRY(json::ReadPayload(in, json::kHookPayloadLimit));
  return DecodeHookInput(bytes);
}

bool Adapter::IsCommandTool(const std::string& tool) { return claudecode::IsCommandTool(tool); }
bool Adapter::IsFileWritingTool(const std::string& tool) {
  return claudecode::IsFileWritingTool(tool);
}

std::filesystem::path Adapter::SettingsFile(const std::filesystem::path& root) {
  return SettingsPath(root);
}
base::Status Adapter::InstallHooks(const std::filesystem::path& root) {
  return InstallHookEvents(root, HookEvents());
}
base::Status Adapter::InstallHooksForTraceRun(const std::filesystem::path& root) {
  auto events = TraceRunHookEvents();
  return InstallHookEvents(root, events);
}
base::Status Adapter::UninstallHooks(const std::filesystem::path& root) {
  return claudecode::UninstallHooks(root);
}
base::Result<bool> Adapter::HooksInstalled(const std::filesystem::path& root) {
  return claudecode::HooksInstalled(root);
}

base::Status Adapter::AnnounceSessionStart(const agent::SessionStartMessage& msg) {
  return json::WriteHookReply(*out_, "SessionStart", msg.banner, msg.instruction);
}

base::Status Adapter::AnnouncePromptSubmit(const std::string& text) {
  return json::WriteHookReply(*out_, "UserPromptSubmit", "", text);
}

base::Status Adapter::AnnounceToUser(const std::string& text) {
  if (text.empty()) return {};
  return json::WriteHookReply(*out_, "PostToolUse", text,
                              std::string(json::kTellUserPrefix) + text);
}

base::Status Adapter::TagShellCommand(const agent::HookInput& in, const std::string& key) {
  if (in.command.empty() || !in.raw_tool_input || in.raw_tool_input->is_null() || key.empty())
    return {};
  // The key goes into the shell text unquoted: only the key alphabet of the
  // shell-call encoding may pass.
  if (!ValidShellKey(key)) return base::Fail("invalid shell call key");
  if (!in.raw_tool_input->is_object()) return base::Fail("parse Bash input: not a JSON object");
  base::Json updated = base::Json::object();
  for (const auto& [k, v] : in.raw_tool_input->items()) updated[k] = v;
  updated["command"] = "export QUILLBEAM_TRACE_SHELL_CALL=" + key + "; " + in.command;
  base::Json reply = {
      {"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"updatedInput", updated}}}};
  return json::WriteLine(*out_, reply);
}

}  // namespace qb::trace::adapters::claudecode
