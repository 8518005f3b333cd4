// Cursor's hook payloads and answers.
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/cursor/hooks.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/json/writer.h"
#include "trace/attribution/edit.h"

namespace qb::trace::adapters::cursor {

// Turns one payload into a HookInput. A member of the wrong shape fails the whole decode under one
// common prefix, so a half-filled input does not reach the caller.
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload) {
  base::Json j = TRY_WRAP("decode hook input", json::Parse(payload));
  if (!j.is_object()) return base::Fail("decode hook input: not a JSON object");
  agent::HookInput in;
  auto text = [&](std::string_view key) { return json::Text(j, key); };
  in.session_id = TRY_WRAP("decode hook input", text("conversation_id"));
  // conversation_id wins; session_id is consulted only when the first gave an empty text.
  if (in.session_id.empty()) in.session_id = TRY_WRAP("decode hook input", text("session_id"));
  in.hook_event_name = TRY_WRAP("decode hook input", text("hook_event_name"));
  in.agent_version = TRY_WRAP("decode hook input", text("cursor_version"));
  in.model = TRY_WRAP("decode hook input", text("model"));
  in.file_path = TRY_WRAP("decode hook input", text("file_path"));
  in.cwd = TRY_WRAP("decode hook input", text("cwd"));
  in.tool_name = TRY_WRAP("decode hook input", text("tool_name"));
  in.tool_use_id = TRY_WRAP("decode hook input", text("tool_use_id"));
  if (const base::Json* roots = TRY_WRAP("decode hook input", json::Array(j, "workspace_roots"))) {
    std::vector<std::string> list;
    for (const base::Json& r : *roots) {
      if (r.is_null()) {
        // A null root keeps its place as an empty text, while a number or object fails the
        // payload.
        list.emplace_back();
      } else if (r.is_string()) {
        list.push_back(r.get<std::string>());
      } else {
        return base::Fail("decode hook input: workspace_roots: want texts");
      }
    }
    // The first workspace root replaces the cwd read above: roots "/w/a" and "/w/b" with cwd
    // "/w/a/src" give "/w/a". Without roots the payload's cwd stands.
    if (!list.empty()) in.cwd = list.front();
  }
  if (const base::Json* edits = TRY_WRAP("decode hook input", json::Array(j, "edits"))) {
    for (const base::Json& e : *edits) {
      if (e.is_null()) {
        in.edits.emplace_back();
        continue;
      }
      if (!e.is_object()) return base::Fail("decode hook input: edits: want objects");
      in.edits.push_back({TRY_WRAP("decode hook input", json::Text(e, "old_string")),
                          TRY_WRAP("decode hook input", json::Text(e, "new_string"))});
    }
  }
  if (const base::Json* ti = TRY_WRAP("decode hook input", json::Object(j, "tool_input")))
    in.command = TRY_WRAP("decode hook input", json::Text(*ti, "command"));
  // Must come after tool_name is read, as it overrides whatever the payload carried there.
  if (in.hook_event_name == "afterFileEdit") in.tool_name = "edit";
  return in;
}

base::Result<agent::HookInput> Adapter::ReadHookInput(std::istream& in) {
  // Cut at the limit: a longer payload then fails to decode.
  std::string bytes = TRY(json::ReadPayload(in, json::kHookPayloadLimit));
  return DecodeHookInput(bytes);
}

std::filesystem::path Adapter::SettingsFile(const std::filesystem::path& root) {
  return HooksPath(root);
}
base::Status Adapter::InstallHooks(const std::filesystem::path& root) {
  return InstallHookEvents(root, HookEvents());
}
base::Status Adapter::InstallHooksForTraceRun(const std::filesystem::path& root) {
  // The subset lacks sessionEnd. Installing only adds or renews entries, so a sessionEnd entry
  // from an earlier full install stays in the file.
  auto events = TraceRunHookEvents();
  return InstallHookEvents(root, events);
}
base::Status Adapter::UninstallHooks(const std::filesystem::path& root) {
  // The namespace is needed: inside this member the bare name finds the member itself, and the
  // call would recurse. The same holds for HooksInstalled below.
  return cursor::UninstallHooks(root);
}
base::Result<bool> Adapter::HooksInstalled(const std::filesystem::path& root) {
  return cursor::HooksInstalled(root);
}

// The afterFileEdit payload carries each edit's old and new text, so the
// content before is rebuilt from it; no snapshot is kept.
base::Status Adapter::CaptureFileSnapshot(state::Store&, const agent::HookInput&) { return {}; }
void Adapter::CleanupAfterEdit(state::Store&, const agent::HookInput&) {}
std::optional<std::string> Adapter::ResolveBeforeContent(state::Store&, const agent::HookInput& in,
                                                         const std::string& after) {
  // Without edits there is nothing to undo, so the result is "unknown" rather than the after text
  // passed off as the content before.
  if (in.edits.empty()) return std::nullopt;
  return attribution::ReverseApplyEdits(after, in.edits);
}

base::Status Adapter::AnnounceSessionStart(const agent::SessionStartMessage& msg) {
  // No instruction means no output line at all, not a line with an empty context.
  if (msg.instruction.empty()) return {};
  return json::WriteLine(*out_, {{"additional_context", msg.instruction}});
}
base::Status Adapter::AnnounceToUser(const std::string&) {
  // Fails on each call so that the caller learns the message was not shown, whereas
  // AnnouncePromptSubmit drops its text and reports success.
  return base::Fail(agent::ErrAgentCannotShowMessages());
}
base::Status Adapter::AnnouncePromptSubmit(const std::string&) { return {}; }

base::Status Adapter::AllowToolUse() {
  // Sends the same constant that the preToolUse entry hands to its guard, so the answer is the
  // same with or without the program. The flush comes before the stream check because a buffered
  // write may show its failure only then.
  std::string line = std::string(kToolUseAnswer) + "\n";
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
  if (!*out_) return base::Fail("write hook reply: output closed");
  return {};
}

}  // namespace qb::trace::adapters::cursor
