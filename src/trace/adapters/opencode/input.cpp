// The OpenCode plug-in file, hook payloads, snapshots and replies.
#include <unistd.h>

#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/json/writer.h"
#include "trace/adapters/managed_module.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/snapshots.h"
#include "trace/skill/paths.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::opencode {

namespace fs = std::filesystem;

namespace {

// These names go into the rendered plug-in and also answer IsFileWritingTool, so script and hook
// agree on them. A plug-in already on disk keeps its old list until it is written again.
constexpr std::string_view kFileWritingTools[] = {"edit", "write", "apply_patch", "patch"};
constexpr std::string_view kCommandTools[] = {"bash", "shell"};
constexpr std::string_view kSkillTool = "skill";

// The plug-in is overwritten and removed by the trace; its first line tells
// it from a file of the user's at the same path.
constexpr ManagedModule kPlugin{"OpenCode plugin", kPluginMarker};

// Compact JSON also serves as a TypeScript literal: {"bash", "shell"} becomes ["bash","shell"].
template <size_t N>
std::string ArrayLiteral(const std::string_view (&names)[N]) {
  base::Json a = base::Json::array();
  for (std::string_view n : names) a.push_back(std::string(n));
  return json::Compact(a);
}

// Compares whole names and minds the case, so "Edit" is not "edit".
template <size_t N>
bool Member(const std::string_view (&names)[N], std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The block uses childSessions, fire, folder, session and type without declaring them, so the
// template must have them in scope at the placeholder.
constexpr std::string_view kSessionEndBlock =
    R"ts(    if (type === "session.deleted") {
      childSessions.delete(session);
      await fire(folder, "session-end", { session_id: session, hook_event_name: type });
      return;
    }
)ts";

}  // namespace

// Each replacement works on the text the one before it left, so a placeholder spelled inside
// inserted text is open to the later steps too.
std::string RenderPlugin(bool session_end) {
  std::string text(EmbeddedPluginTemplate());
  ReplaceOnce(text, "{{HookRunner}}\n", HookRunnerText());
  ReplaceOnce(text, "{{FileWritingToolsArray}}", ArrayLiteral(kFileWritingTools));
  ReplaceOnce(text, "{{CommandToolsArray}}", ArrayLiteral(kCommandTools));
  // The quotes are added by hand without escaping, so the name must hold no quote or backslash.
  ReplaceOnce(text, "{{SkillTool}}", "\"" + std::string(kSkillTool) + "\"");
  if (session_end) {
    ReplaceOnce(text, "{{SessionEndBlock}}\n", kSessionEndBlock);
  } else {
    // The placeholder is matched with its line break, so the form without the block keeps no blank
    // line there.
    ReplaceOnce(text, "{{SessionEndBlock}}\n", "");
  }
  return text;
}

fs::path Adapter::SettingsFile(const fs::path& root) {
  return root / ".opencode" / "plugins" / "quillbeam-trace.ts";
}
base::Status Adapter::InstallHooks(const fs::path& root) {
  return kPlugin.Write(SettingsFile(root), RenderPlugin(true), false);
}
// The last argument decides about a file that lacks the marker: here it is written over, while
// InstallHooks fails and leaves it alone.
base::Status Adapter::InstallHooksForTraceRun(const fs::path& root) {
  return kPlugin.Write(SettingsFile(root), RenderPlugin(false), true);
}
base::Status Adapter::UninstallHooks(const fs::path& root) {
  return kPlugin.Remove(SettingsFile(root));
}
base::Result<bool> Adapter::HooksInstalled(const fs::path& root) {
  return kPlugin.Installed(SettingsFile(root));
}

bool Adapter::IsFileWritingTool(const std::string& tool) { return Member(kFileWritingTools, tool); }
bool Adapter::IsCommandTool(const std::string& tool) { return Member(kCommandTools, tool); }

// Keys are found whatever their case, and a missing one leaves its field empty instead of failing.
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload) {
  base::Json j = TRY_WRAP("decode hook input", json::Parse(payload));
  if (!j.is_object()) return base::Fail("decode hook input: not a JSON object");
  agent::HookInput in;
  std::string skill_dir;
  // skill_dir goes to a local because it still has to be parsed before it may enter the result.
  for (auto [key, into] : {std::pair{"session_id", &in.session_id},
                           {"hook_event_name", &in.hook_event_name},
                           {"tool_name", &in.tool_name},
                           {"file_path", &in.file_path},
                           {"tool_use_id", &in.tool_use_id},
                           {"skill_dir", &skill_dir},
                           {"command", &in.command}}) {
    *into = TRY_WRAP("decode hook input", json::Text(j, key));
  }
  // An empty path is skipped, since joining it would turn it into the folder itself. With /w as
  // the folder, "src/../a.txt" becomes "/w/a.txt"; the cleaning is lexical and resolves no links.
  if (!in.file_path.empty() && !fs::path(in.file_path).is_absolute()) {
    // The plug-in starts the hook in the session's folder.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return base::Failf("resolve file path {}: {}", base::Quote(in.file_path), ec.message());
    in.file_path = (cwd / in.file_path).lexically_normal().string();
  }
  // A folder that does not parse, such as a relative one, becomes empty and does not fail the
  // whole payload.
  in.skill_dir = skill::ParseDir(skill_dir).value_or("");
  return in;
}

base::Result<agent::HookInput> Adapter::ReadHookInput(std::istream& in) {
  std::string bytes = TRY(json::ReadPayload(in, json::kHookPayloadLimit));
  return DecodeHookInput(bytes);
}

// The plug-in sends no call identifier with file-writing tools: snapshots
// are keyed by session and path alone.
base::Status Adapter::CaptureFileSnapshot(state::Store& store, const agent::HookInput& in) {
  // Capture, resolve and cleanup must all clear the identifier, or a later call would look under
  // another key than the one captured.
  agent::HookInput keyed = in;
  keyed.tool_use_id.clear();
  return CaptureSnapshot(store, keyed);
}
std::optional<std::string> Adapter::ResolveBeforeContent(state::Store& store,
                                                         const agent::HookInput& in,
                                                         const std::string&) {
  agent::HookInput keyed = in;
  keyed.tool_use_id.clear();
  return ResolveSnapshot(store, keyed);
}
void Adapter::CleanupAfterEdit(state::Store& store, const agent::HookInput& in) {
  agent::HookInput keyed = in;
  keyed.tool_use_id.clear();
  CleanupSnapshot(store, keyed);
}

// An empty instruction succeeds and writes nothing; "i" gives the one line {"instruction":"i"}.
base::Status Adapter::Reply(const std::string& instruction) {
  if (instruction.empty()) return {};
  return json::WriteLine(*out_, {{"instruction", instruction}});
}
// Just the instruction is sent; the message's banner is dropped.
base::Status Adapter::AnnounceSessionStart(const agent::SessionStartMessage& msg) {
  return Reply(msg.instruction);
}
base::Status Adapter::AnnouncePromptSubmit(const std::string& text) { return Reply(text); }
base::Status Adapter::AnnounceToUser(const std::string&) {
  return base::Fail(agent::ErrAgentCannotShowMessages());
}

}  // namespace qb::trace::adapters::opencode
