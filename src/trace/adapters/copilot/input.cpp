// Copilot's hook payloads, the pre-edit snapshots and the replies.
#include <iostream>
#include <set>

#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/copilot/hooks.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/json/writer.h"
#include "trace/adapters/snapshots.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {

namespace fs = std::filesystem;

namespace {

bool FileWriting(std::string_view t) { return t == "create" || t == "edit" || t == "apply_patch"; }
bool Command(std::string_view t) { return t == "bash" || t == "powershell"; }

// A path cleaned as the assistant's own path functions clean it: no "."
// or ".." elements and no trailing separator.
std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string AbsPath(std::string_view path, std::string_view cwd) {
  if (path.empty()) return {};
  fs::path p{std::string(path)};
  if (p.is_absolute()) return Clean(p);
  fs::path base{std::string(cwd)};
  if (!base.is_absolute()) return {};
  return Clean(base / p);
}

// Arguments given as a JSON string hold the JSON text of the arguments.
const base::Json* Unwrapped(const base::Json* args, base::Json& holder) {
  if (!args || !args->is_string()) return args;
  auto inner = json::Parse(args->get_ref<const std::string&>());
  if (!inner) return nullptr;
  holder = std::move(*inner);
  return &holder;
}

struct ToolArgs {
  std::string path, command;
};

ToolArgs DecodeToolArgs(const base::Json* raw) {
  base::Json holder;
  const base::Json* args = Unwrapped(raw, holder);
  if (!args || !args->is_object()) return {};
  auto path = json::Text(*args, "path");
  auto command = json::Text(*args, "command");
  if (!path || !command) return {};
  return {*path, *command};
}

std::string PatchText(const base::Json* args) {
  if (!args) return {};
  if (args->is_string()) return args->get<std::string>();
  if (!args->is_object()) return {};
  auto input = json::Text(*args, "input");
  return input ? *input : std::string();
}

std::vector<std::string> PatchPaths(std::string_view patch, std::string_view cwd) {
  static constexpr std::string_view kMarkers[] = {
      "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= patch.size()) {
    size_t nl = patch.find('\n', start);
    std::string_view line = patch.substr(start, nl == std::string_view::npos ? nl : nl - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    for (std::string_view m : kMarkers) {
      if (!line.starts_with(m)) continue;
      std::string p = AbsPath(json::TrimSpace(line.substr(m.size())), cwd);
      if (!p.empty() && seen.insert(p).second) out.push_back(std::move(p));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> ToolPaths(std::string_view tool, const base::Json* args,
                                   std::string_view cwd) {
  if (tool == "apply_patch") return PatchPaths(PatchText(args), cwd);
  std::string p = AbsPath(DecodeToolArgs(args).path, cwd);
  if (p.empty()) return {};
  return {std::move(p)};
}

void SetPaths(agent::HookInput& in, std::vector<std::string> paths) {
  if (paths.size() == 1) {
    in.file_path = std::move(paths.front());
  } else if (paths.size() > 1) {
    in.file_paths = std::move(paths);
  }
}

// Absent and null arguments are both "no arguments".
const base::Json* RawMember(const base::Json& obj, std::string_view key) {
  const base::Json* v = json::Member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

base::Result<std::string> FirstText(const base::Json& j, std::string_view a, std::string_view b) {
  std::string v = TRY(json::Text(j, a));
  if (v.empty()) v = TRY(json::Text(j, b));
  return v;
}

}  // namespace

base::Result<agent::HookInput> DecodeHookInput(std::string_view payload) {
  if (payload.size() > json::kHookPayloadLimit)
    return base::Fail("copilot hook payload exceeds size limit");
  base::Json j = TRY_WRAP("decode hook input", json::Parse(payload));
  if (!j.is_object()) return base::Fail("decode hook input: not a JSON object");
  agent::HookInput in;
  in.session_id = TRY_WRAP("decode hook input", FirstText(j, "sessionId", "session_id"));
  in.hook_event_name =
      TRY_WRAP("decode hook input", FirstText(j, "hook_event_name", "hookEventName"));
  in.cwd = TRY_WRAP("decode hook input", json::Text(j, "cwd"));
  in.transcript_path =
      TRY_WRAP("decode hook input", FirstText(j, "transcriptPath", "transcript_path"));
  in.tool_name = TRY_WRAP("decode hook input", FirstText(j, "toolName", "tool_name"));
  struct Call {
    std::string name;
    const base::Json* args;
  };
  std::vector<Call> calls;
  if (const base::Json* list = TRY_WRAP("decode hook input", json::Array(j, "toolCalls"))) {
    for (const base::Json& c : *list) {
      if (c.is_null()) {
        calls.push_back({"", nullptr});
        continue;
      }
      if (!c.is_object()) return base::Fail("decode hook input: toolCalls: want objects");
      calls.push_back({TRY_WRAP("decode hook input", json::Text(c, "name")), RawMember(c, "args")});
    }
  }

  if (!in.tool_name.empty()) {
    const base::Json* args = RawMember(j, "toolArgs");
    if (!args) args = RawMember(j, "tool_input");
    if (FileWriting(in.tool_name)) {
      SetPaths(in, ToolPaths(in.tool_name, args, in.cwd));
    } else if (Command(in.tool_name)) {
      in.command = DecodeToolArgs(args).command;
    }
    return in;
  }
  std::vector<std::string> paths;
  for (const Call& c : calls) {
    if (!FileWriting(c.name)) continue;
    if (in.tool_name.empty()) in.tool_name = c.name;
    for (std::string& p : ToolPaths(c.name, c.args, in.cwd)) {
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
    }
  }
  if (in.tool_name.empty()) {
    for (const Call& c : calls) {
      if (!Command(c.name)) continue;
      in.tool_name = c.name;
      in.command = DecodeToolArgs(c.args).command;
      break;
    }
    return in;
  }
  SetPaths(in, std::move(paths));
  return in;
}

base::Result<agent::HookInput> Adapter::ReadHookInput(std::istream& in) {
  std::string bytes = TRY(json::ReadPayload(in, json::kHookPayloadLimit + 1));
  return DecodeHookInput(bytes);
}

bool Adapter::IsCommandTool(const std::string& tool) { return Command(tool); }
bool Adapter::IsFileWritingTool(const std::string& tool) { return FileWriting(tool); }
fs::path Adapter::SettingsFile(const fs::path& root) { return HookFilePath(root); }
base::Status Adapter::InstallHooks(const fs::path& root) {
  return WriteHookFile(root, true, false);
}
base::Status Adapter::InstallHooksForTraceRun(const fs::path& root) {
  return WriteHookFile(root, false, true);
}
base::Status Adapter::UninstallHooks(const fs::path& root) { return RemoveHookFile(root); }
base::Result<bool> Adapter::HooksInstalled(const fs::path& root) { return HookFileInstalled(root); }

// Snapshots carry no tool-call key: Copilot's payloads name no call.
base::Status Adapter::CaptureFileSnapshot(state::Store& store, const agent::HookInput& in) {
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

base::Status Adapter::WriteResponse(const std::string& message, const std::string& instruction) {
  std::ostream& out = out_ ? *out_ : std::cout;
  if (!message.empty()) {
    base::Json m = base::Json::object();
    m["type"] = "progress";
    m["message"] = message;
    TRY(json::WriteLine(out, m));
  }
  if (!instruction.empty()) TRY(json::WriteLine(out, {{"additionalContext", instruction}}));
  return {};
}

base::Status Adapter::AnnounceSessionStart(const agent::SessionStartMessage& msg) {
  return WriteResponse(msg.banner, msg.instruction);
}
base::Status Adapter::AnnounceToUser(const std::string& text) { return WriteResponse(text, ""); }
base::Status Adapter::AnnouncePromptSubmit(const std::string&) { return {}; }

}  // namespace qb::trace::adapters::copilot
