/*
 * Adds the trace's handlers to the JSON hook file under .codex, takes them out again and tells
 * whether they are there. Install and uninstall both read the document through ReadHooksFile,
 * which refuses a wrong shape before anything is edited, change a copy of its "hooks" object
 * through AddHookEntry and RemoveHookEntry, and write only when one of these reports a change. A
 * handler is recognised by how its unwrapped command begins, so a user's handlers in the same
 * event or group are kept.
 */
#include "trace/adapters/codex/hooks.h"

// g++ 12 at -O2 reports the copies of the tree's variant made here as
// possibly uninitialised (a known false positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "trace/adapters/json/config_file.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::codex {

namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonTree;
using json::EventList;
using json::HooksObject;

constexpr std::string_view kCommandPrefix = "quillbeam trace hook codex ";

std::string Unwrap(std::string_view c) { return std::string(agent::UnwrapGuardedCommand(c)); }

const std::string* StringMember(const JsonTree& t, const char* key) {
  const JsonObject* o = t.Object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : it->second.String();
}

}  // namespace

// The pattern names the same two tools that IsFileWritingTool and IsCommandTool test for, so the
// three have to change together.
const std::string& ToolMatcher() {
  static const std::string kMatcher = "^(apply_patch|Bash)$";
  return kMatcher;
}
bool IsFileWritingTool(std::string_view tool) { return tool == "apply_patch"; }
bool IsCommandTool(std::string_view tool) { return tool == "Bash"; }

// Built on the first call and shared afterwards, so spans over it stay valid. The session and
// prompt events carry an empty matcher, which AddHookEntry leaves out of the file.
const std::vector<HookEvent>& HookEvents() {
  static const std::vector<HookEvent> kEvents = {
      {"SessionStart", "quillbeam trace hook codex session-start", "",
       "Quillbeam Trace: start session"},
      {"UserPromptSubmit", "quillbeam trace hook codex user-prompt-submit", "",
       "Quillbeam Trace: capture prompt context"},
      {"PreToolUse", "quillbeam trace hook codex pre-tool-use", ToolMatcher(),
       "Quillbeam Trace: snapshot files before changes"},
      {"PostToolUse", "quillbeam trace hook codex post-tool-use", ToolMatcher(),
       "Quillbeam Trace: record tool changes"},
  };
  return kEvents;
}

// Codex has no event for the end of a session (its Stop ends a turn): the
// push copies the rollout as it stands, and a wrapped run ends the session
// itself. An entry for it from an earlier install is taken out.
constexpr std::string_view kRetiredSessionEnd = "SessionEnd";

std::vector<HookEvent> TraceRunHookEvents() { return HookEvents(); }

// The where test makes the command exit with 0 on a machine without the program, so the hook does
// not fail there. AddHookEntry compares this text byte for byte, so a change to it makes the next
// install rewrite the entries.
std::string GuardWindows(std::string_view command) {
  return "cmd.exe /d /s /c \"where quillbeam >nul 2>nul & if errorlevel 1 (exit /b 0) else (" +
         std::string(command) + ")\"";
}

// The event word after the prefix is not looked at, so the retired session-end command is still
// recognised.
bool IsQuillbeamHandler(const JsonTree& handler) {
  const std::string* c = StringMember(handler, "command");
  return c && Unwrap(*c).starts_with(kCommandPrefix);
}

std::filesystem::path HooksPath(const std::filesystem::path& root) {
  return root / ".codex" / "hooks.json";
}

// Returns whether something was taken out. A group shared with a user's handler keeps that
// handler; a group of ours alone goes, and so does the event's key once no group is left. Groups
// without a handler list pass through unchanged.
bool RemoveHookEntry(JsonObject& hooks, std::string_view event) {
  auto it = hooks.find(std::string(event));
  if (it == hooks.end() || !it->second.Array()) return false;
  bool dropped = false;
  JsonArray kept;
  for (JsonTree& group : *it->second.Array()) {
    JsonObject* g = group.Object();
    JsonArray* hs = nullptr;
    if (g) {
      auto h = g->find("hooks");
      if (h != g->end()) hs = h->second.Array();
    }
    if (!hs) {
      kept.push_back(group);
      continue;
    }
    JsonArray rest;
    bool any = false;
    for (JsonTree& h : *hs) {
      if (IsQuillbeamHandler(h)) {
        any = true;
      } else {
        rest.push_back(h);
      }
    }
    if (!any) {
      kept.push_back(group);
      continue;
    }
    dropped = true;
    if (rest.empty()) continue;
    (*g).insert_or_assign("hooks", JsonTree(std::move(rest)));
    kept.push_back(std::move(group));
  }
  if (!dropped) return false;
  if (kept.empty()) {
    hooks.erase(it);
  } else {
    it->second = JsonTree(std::move(kept));
  }
  return true;
}

// An entry is current when it stands alone in its group and the matcher, both commands and the
// status message are equal; then nothing changes and the result is false. Otherwise ours are
// removed first and one new group is appended, so an older bare command is replaced rather than
// doubled.
bool AddHookEntry(JsonObject& hooks, const HookEvent& e) {
  const std::string posix = agent::GuardHookCommand(e.command);
  const std::string windows = GuardWindows(e.command);
  for (const JsonTree& group : EventList(hooks, e.event)) {
    const JsonObject* g = group.Object();
    if (!g) continue;
    auto h = g->find("hooks");
    if (h == g->end() || !h->second.Array() || h->second.Array()->size() != 1) continue;
    const std::string* m = StringMember(group, "matcher");
    if ((m ? *m : std::string()) != e.matcher) continue;
    const JsonTree& handler = h->second.Array()->front();
    const std::string* c = StringMember(handler, "command");
    const std::string* w = StringMember(handler, "commandWindows");
    const std::string* s = StringMember(handler, "statusMessage");
    if (c && w && s && *c == posix && *w == windows && *s == e.status_message) return false;
  }
  RemoveHookEntry(hooks, e.event);
  // Filled member by member: initializer lists of the tree's variant trip
  // a false uninitialised-use warning of the optimiser.
  JsonObject handler;
  handler.emplace("command", JsonTree(posix));
  handler.emplace("commandWindows", JsonTree(windows));
  handler.emplace("statusMessage", JsonTree(e.status_message));
  handler.emplace("type", JsonTree(std::string("command")));
  JsonArray handlers;
  handlers.push_back(JsonTree(std::move(handler)));
  JsonObject group;
  group.emplace("hooks", JsonTree(std::move(handlers)));
  if (!e.matcher.empty()) group.emplace("matcher", JsonTree(e.matcher));
  // Read after the removal, which may have erased the key; the user's remaining groups stay ahead
  // of the new one.
  JsonArray list = EventList(hooks, e.event);
  list.push_back(JsonTree(std::move(group)));
  hooks.insert_or_assign(e.event, JsonTree(std::move(list)));
  return true;
}

base::Result<JsonObject> ReadHooksFile(const std::filesystem::path& path) {
  JsonObject doc = TRY(json::ReadObjectFile(path));
  auto it = doc.find("hooks");
  if (it == doc.end() || std::holds_alternative<std::nullptr_t>(it->second.value)) return doc;
  if (!it->second.Object()) return base::Failf("parse {}: hooks must be an object", path.string());
  // Events the trace does not use are checked too, so one malformed list stops the edit of the
  // whole file.
  for (const auto& [event, v] : *it->second.Object()) {
    if (!v.Array()) return base::Failf("parse {}: {} hooks must be an array", path.string(), event);
  }
  return doc;
}

base::Status InstallHookEvents(const std::filesystem::path& root,
                               std::span<const HookEvent> events) {
  const auto path = HooksPath(root);
  JsonObject doc = TRY(ReadHooksFile(path));
  JsonObject hooks = HooksObject(doc);
  bool changed = false;
  // The |= evaluates its right side even when changed is already true, so no event is passed over.
  changed |= RemoveHookEntry(hooks, kRetiredSessionEnd);
  for (const HookEvent& e : events) changed |= AddHookEntry(hooks, e);
  if (!changed) return {};
  doc.insert_or_assign("hooks", JsonTree(std::move(hooks)));
  return json::WriteObjectFile(path, doc);
}

base::Status UninstallHooks(const std::filesystem::path& root) {
  const auto path = HooksPath(root);
  JsonObject doc = TRY(ReadHooksFile(path));
  auto it = doc.find("hooks");
  if (it == doc.end() || !it->second.Object()) return {};
  JsonObject hooks = *it->second.Object();
  bool changed = RemoveHookEntry(hooks, kRetiredSessionEnd);
  for (const HookEvent& e : HookEvents()) changed |= RemoveHookEntry(hooks, e.event);
  if (!changed) return {};
  if (hooks.empty()) {
    doc.erase("hooks");
  } else {
    doc.insert_or_assign("hooks", JsonTree(std::move(hooks)));
  }
  // A file that held nothing but the trace's hooks is removed rather than left as an empty object.
  if (doc.empty()) return json::RemoveObjectFile(path);
  return json::WriteObjectFile(path, doc);
}

// One recognised handler under any of the listed events is enough; its matcher and guard are not
// compared. A leftover SessionEnd entry alone gives false, since that event is not in the list.
base::Result<bool> HooksInstalled(const std::filesystem::path& root) {
  JsonObject doc = TRY(ReadHooksFile(HooksPath(root)));
  JsonObject hooks = HooksObject(doc);
  for (const HookEvent& e : HookEvents()) {
    for (const JsonTree& group : EventList(hooks, e.event)) {
      const JsonObject* g = group.Object();
      if (!g) continue;
      auto h = g->find("hooks");
      if (h == g->end() || !h->second.Array()) continue;
      for (const JsonTree& handler : *h->second.Array()) {
        if (IsQuillbeamHandler(handler)) return true;
      }
    }
  }
  return false;
}

}  // namespace qb::trace::adapters::codex
