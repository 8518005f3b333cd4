// The Pi extension file, hook payloads, snapshots and replies.
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/json/writer.h"
#include "trace/adapters/managed_module.h"
#include "trace/adapters/pi/adapter.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::pi {

namespace fs = std::filesystem;

namespace {

constexpr ManagedModule kExtension{"Pi extension", kExtensionMarker};

constexpr std::string_view kSessionEndHandler =
    R"ts(  pi.on("session_shutdown", async (event: any, ctx: any) => {
    const session = sessionID(ctx);
    // Whatever the reason, or none: the session ends with this process.
    try {
      await runHook(ctx, "session-end", { ...hookPayload(ctx), hook_event_name: eventName(event, "session_shutdown") });
    } catch {
      // tracing never fails a Pi event
    } finally {
      starts.delete(session);
      instructed.delete(session);
    }
  });)ts";

}  // namespace

std::string RenderExtension(bool session_end) {
  std::string text(EmbeddedExtensionTemplate());
  ReplaceOnce(text, "{{HookRunner}}\n", HookRunnerText());
  ReplaceOnce(text, "{{FileWritingToolsArray}}", R"(["edit","write"])");
  ReplaceOnce(text, "{{CommandToolsArray}}", R"(["bash"])");
  ReplaceOnce(text, "{{SessionEndHandler}}", session_end ? kSessionEndHandler : "");
  return text;
}

fs::path Adapter::SettingsFile(const fs::path& root) {
  return root / ".pi" / "extensions" / "quillbeam-trace.ts";
}
base::Status Adapter::InstallHooks(const fs::path& root) {
  return kExtension.Write(SettingsFile(root), RenderExtension(true), false);
}
base::Status Adapter::InstallHooksForTraceRun(const fs::path& root) {
  return kExtension.Write(SettingsFile(root), RenderExtension(false), true);
}
base::Status Adapter::UninstallHooks(const fs::path& root) {
  return kExtension.Remove(SettingsFile(root));
}
base::Result<bool> Adapter::HooksInstalled(const fs::path& root) {
  return kExtension.Installed(SettingsFile(root));
}

base::Result<agent::HookInput> DecodeHookInput(std::string_view payload) {
  base::Json j = TRY_WRAP("decode hook input", json::Parse(payload));
  if (!j.is_object()) return base::Fail("decode hook input: not a JSON object");
  agent::HookInput in;
  for (auto [key, into] : {std::pair{"session_id", &in.session_id},
                           {"hook_event_name", &in.hook_event_name},
                           {"cwd", &in.cwd},
                           {"transcript_path", &in.transcript_path},
                           {"tool_name", &in.tool_name},
                           {"tool_use_id", &in.tool_use_id},
                           {"file_path", &in.file_path},
                           {"command", &in.command}}) {
    *into = TRY_WRAP("decode hook input", json::Text(j, key));
  }
  if (const base::Json* f = json::Member(j, "tool_failed"); f && !f->is_null()) {
    if (!f->is_boolean()) return base::Fail("decode hook input: tool_failed: want a boolean");
    in.tool_failed = f->get<bool>();
  }
  if (!in.file_path.empty() && !fs::path(in.file_path).is_absolute()) {
    fs::path base(in.cwd);
    if (in.cwd.empty()) {
      std::error_code ec;
      base = fs::current_path(ec);
      if (ec) return base::Failf("get working directory: {}", ec.message());
    }
    in.file_path = (base / in.file_path).lexically_normal().string();
  }
  return in;
}

base::Result<agent::HookInput> Adapter::ReadHookInput(std::istream& in) {
  std::string bytes = TRY(json::ReadPayload(in, json::kHookPayloadLimit));
  return DecodeHookInput(bytes);
}

base::Status Adapter::CaptureFileSnapshot(state::Store& store, const agent::HookInput& in) {
  if (in.file_path.empty()) return {};
  // Opened non-blocking: a FIFO at the path must not hang the hook.
  auto content = ReadRegularFile(in.file_path);
  if (!content) return base::Fail(base::Wrap("read file before Pi edit", content.error()));
  if (!*content) return {};
  return store.SaveFileSnapshot({in.session_id, in.file_path, in.tool_use_id}, **content);
}

std::optional<std::string> Adapter::ResolveBeforeContent(state::Store& store,
                                                         const agent::HookInput& in,
                                                         const std::string&) {
  if (in.file_path.empty()) return std::nullopt;
  auto r = store.LoadFileSnapshot({in.session_id, in.file_path, in.tool_use_id});
  if (!r) return std::nullopt;
  return std::move(*r);
}

void Adapter::CleanupAfterEdit(state::Store& store, const agent::HookInput& in) {
  if (!in.file_path.empty())
    store.DeleteFileSnapshot({in.session_id, in.file_path, in.tool_use_id});
}

base::Status Adapter::Reply(const base::Json& reply) {
  if (reply.empty()) return {};
  return json::WriteLine(*out_, reply);
}
base::Status Adapter::AnnounceSessionStart(const agent::SessionStartMessage& msg) {
  base::Json r = base::Json::object();
  if (!msg.banner.empty()) r["banner"] = msg.banner;
  if (!msg.instruction.empty()) r["instruction"] = msg.instruction;
  return Reply(r);
}
base::Status Adapter::AnnouncePromptSubmit(const std::string& text) {
  if (text.empty()) return {};
  return Reply({{"instruction", text}});
}
base::Status Adapter::AnnounceToUser(const std::string& text) {
  if (text.empty()) return {};
  return Reply({{"message", text}});
}

}  // namespace qb::trace::adapters::pi
