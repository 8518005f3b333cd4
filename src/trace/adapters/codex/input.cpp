/*
 * Turns a hook payload into a HookInput and passes the adapter's hook calls on to the free
 * functions and the reply writer. ReadHookInput reads the stream and hands the bytes to
 * DecodeHookInput, which fills in the command for shell calls and, through PatchPaths, the file
 * paths for patches. The announce methods write their replies to the adapter's output stream.
 */
#include <set>

#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/hooks.h"
#include "trace/adapters/json/hook_payload.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/json/writer.h"
#include "trace/adapters/snapshots.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::codex {

// Paths come out absolute, normalised and in the order of first mention. With a relative cwd the
// result is empty, even for absolute paths in the patch.
std::vector<std::string> PatchPaths(std::string_view patch, std::string_view cwd) {
  std::vector<std::string> out;
  std::filesystem::path base(cwd);
  if (!base.is_absolute()) return out;
  static constexpr std::string_view kMarkers[] = {
      "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= patch.size()) {
    size_t nl = patch.find('\n', start);
    std::string_view line = patch.substr(start, nl == std::string_view::npos ? nl : nl - start);
    for (std::string_view m : kMarkers) {
      if (!line.starts_with(m) || line.size() == m.size()) continue;
      std::filesystem::path p(std::string(line.substr(m.size())));
      if (!p.is_absolute()) p = base / p;
      // Normalised by text alone, without following symbolic links: /w/./a/../a/b.go becomes
      // /w/a/b.go. The trailing slash goes so that both spellings of a path count as one, and the
      // size test keeps the root.
      std::string clean = p.lexically_normal().string();
      while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
      if (seen.insert(clean).second) out.push_back(clean);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

base::Result<agent::HookInput> DecodeHookInput(std::string_view payload) {
  if (payload.size() > json::kHookPayloadLimit)
    return base::Fail("codex hook payload exceeds size limit");
  // Codex's payloads also name the session's model.
  static constexpr json::HookField kModel[] = {{"model", &agent::HookInput::model}};
  auto payload_json = TRY(json::DecodeHookPayload(payload, kModel));
  const base::Json& j = payload_json.json;
  agent::HookInput in = std::move(payload_json.input);
  std::string command;
  if (const base::Json* ti = TRY_WRAP("decode hook input", json::Object(j, "tool_input")))
    command = TRY_WRAP("decode hook input", json::Text(*ti, "command"));
  // For a patch the same member holds the patch text, so it is turned into paths and in.command
  // stays empty; other tools get neither.
  if (IsCommandTool(in.tool_name)) {
    in.command = command;
  } else if (IsFileWritingTool(in.tool_name)) {
    in.file_paths = PatchPaths(command, in.cwd);
  }
  return in;
}

base::Result<agent::HookInput> Adapter::ReadHookInput(std::istream& in) {
  // Asks for one byte beyond the limit, so that an oversized payload still arrives too long and
  // DecodeHookInput refuses it.
  std::string bytes = TRY(json::ReadPayload(in, json::kHookPayloadLimit + 1));
  return DecodeHookInput(bytes);
}

// The codex:: qualifier is needed: the bare name would find this method, which would then call
// itself without end.
bool Adapter::IsCommandTool(const std::string& tool) { return codex::IsCommandTool(tool); }
bool Adapter::IsFileWritingTool(const std::string& tool) { return codex::IsFileWritingTool(tool); }
std::filesystem::path Adapter::SettingsFile(const std::filesystem::path& root) {
  return HooksPath(root);
}
base::Status Adapter::InstallHooks(const std::filesystem::path& root) {
  return InstallHookEvents(root, HookEvents());
}
base::Status Adapter::InstallHooksForTraceRun(const std::filesystem::path& root) {
  auto events = TraceRunHookEvents();
  return InstallHookEvents(root, events);
}
base::Status Adapter::UninstallHooks(const std::filesystem::path& root) {
  return codex::UninstallHooks(root);
}
base::Result<bool> Adapter::HooksInstalled(const std::filesystem::path& root) {
  return codex::HooksInstalled(root);
}

base::Status Adapter::AnnounceSessionStart(const agent::SessionStartMessage& msg) {
  return json::WriteHookReply(*out_, "SessionStart", msg.banner, msg.instruction);
}
base::Status Adapter::AnnouncePromptSubmit(const std::string& text) {
  return json::WriteHookReply(*out_, "UserPromptSubmit", "", text);
}
base::Status Adapter::AnnounceToUser(const std::string& text) {
  // Without this return the fixed prefix alone would go out as context.
  if (text.empty()) return {};
  return json::WriteHookReply(*out_, "PostToolUse", text,
                              std::string(json::kTellUserPrefix) + text);
}

}  // namespace qb::trace::adapters::codex
