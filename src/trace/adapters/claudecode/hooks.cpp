/*
 * Adds, finds and removes the trace's handlers in a project's settings document. Install and
 * uninstall share one path: read the file into a tree, edit a copy of its "hooks" object event by
 * event, put the copy back and write, but only if some event reported a change. A handler counts
 * as the trace's by a marker text inside its command, so no record of earlier installs is kept. A
 * file that cannot be read as an object ends the call with its error before anything is written.
 */
#include "trace/adapters/claudecode/hooks.h"

#include "trace/adapters/json/config_file.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::claudecode {

namespace {

// Searched for anywhere in a command, so bare and guarded forms both match. Every command in
// HookEvents() must contain it, or installed entries would no longer be found, updated or removed.
constexpr std::string_view kMarker = "quillbeam trace hook claude";

using base::JsonArray;
using base::JsonObject;
using base::JsonTree;
using json::EventList;
using json::HooksObject;

// Anything of an unexpected shape (not an object, no command, a command that is not a string)
// counts as the user's and is left alone.
bool HandlerIsQuillbeam(const JsonTree& h) {
  const JsonObject* o = h.Object();
  if (!o) return false;
  auto it = o->find("command");
  if (it == o->end()) return false;
  const std::string* c = it->second.String();
  return c && c->find(kMarker) != std::string::npos;
}

// Points into the entry, so it is valid only while the entry lives unchanged; null when "hooks" is
// missing or not an array.
const JsonArray* Handlers(const JsonTree& entry) {
  const JsonObject* o = entry.Object();
  if (!o) return nullptr;
  auto it = o->find("hooks");
  return it == o->end() ? nullptr : it->second.Array();
}

bool EntryContainsQuillbeamHook(const JsonTree& entry) {
  const JsonArray* hs = Handlers(entry);
  if (!hs) return false;
  for (const JsonTree& h : *hs) {
    if (HandlerIsQuillbeam(h)) return true;
  }
  return false;
}

std::string QuillbeamHookCommand(const JsonTree& entry) {
  const JsonArray* hs = Handlers(entry);
  if (!hs) return {};
  for (const JsonTree& h : *hs) {
    // The unchecked lookups hold because HandlerIsQuillbeam has just found a string under
    // "command".
    if (HandlerIsQuillbeam(h)) return *h.Object()->at("command").String();
  }
  return {};
}

// A missing matcher reads as the empty string, which equals the matcher of events that have none,
// so such entries compare as up to date.
std::string MatcherOf(const JsonTree& entry) {
  const JsonObject* o = entry.Object();
  if (!o) return {};
  auto it = o->find("matcher");
  if (it == o->end() || !it->second.String()) return {};
  return *it->second.String();
}

JsonTree NewEntry(const std::string& guarded, const std::string& matcher) {
  // Filled member by member: initializer lists of the tree's variant trip
  // a false uninitialised-use warning of the optimiser.
  JsonObject handler;
  handler.emplace("command", JsonTree(guarded));
  handler.emplace("type", JsonTree(std::string("command")));
  JsonArray handlers;
  handlers.push_back(JsonTree(std::move(handler)));
  JsonObject entry;
  entry.emplace("hooks", JsonTree(std::move(handlers)));
  if (!matcher.empty()) entry.emplace("matcher", JsonTree(matcher));
  return JsonTree(std::move(entry));
}

}  // namespace

const std::string& ToolMatcher() {
  static const std::string kMatcher = "Edit|Write|MultiEdit|NotebookEdit|Bash";
  return kMatcher;
}

bool IsFileWritingTool(std::string_view tool) {
  return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}
bool IsCommandTool(std::string_view tool) { return tool == "Bash"; }

// PostToolUse also matches "Skill", which PreToolUse does not. PostToolUseFailure runs the same
// command as PostToolUse, so a failed call reaches the same hook.
const std::vector<HookEvent>& HookEvents() {
  static const std::vector<HookEvent> kEvents = {
      {"SessionStart", "quillbeam trace hook claude session-start", ""},
      {"UserPromptSubmit", "quillbeam trace hook claude user-prompt-submit", ""},
      {"PreToolUse", "quillbeam trace hook claude pre-tool-use", ToolMatcher()},
      {"PostToolUse", "quillbeam trace hook claude post-tool-use", ToolMatcher() + "|Skill"},
      {"PostToolUseFailure", "quillbeam trace hook claude post-tool-use", ToolMatcher()},
      {"SessionEnd", "quillbeam trace hook claude session-end", ""},
  };
  return kEvents;
}

std::vector<HookEvent> TraceRunHookEvents() {
  std::vector<HookEvent> out;
  for (const auto& e : HookEvents()) {
    if (e.event != "SessionEnd") out.push_back(e);
  }
  return out;
}

std::filesystem::path SettingsPath(const std::filesystem::path& root) {
  return root / ".claude" / "settings.json";
}

// Brings one event's list up to date, looking at the first entry that holds a trace handler. No
// such entry: one is appended. Already right: nothing changes. Only trace handlers in it: the
// entry is rebuilt. Shared with the user's handlers: these keep their matcher and place.
bool AddHookEntry(JsonObject& hooks, const HookEvent& e) {
  // A working copy: hooks itself changes only through the insert_or_assign calls below.
  JsonArray list = EventList(hooks, e.event);
  const std::string guarded = agent::GuardHookCommand(e.command);
  size_t found = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (EntryContainsQuillbeamHook(list[i])) {
      found = i;
      break;
    }
  }
  if (found == list.size()) {
    list.push_back(NewEntry(guarded, e.matcher));
    hooks.insert_or_assign(e.event, JsonTree(std::move(list)));
    return true;
  }
  JsonTree& entry = list[found];
  const bool same_matcher = MatcherOf(entry) == e.matcher;
  // Returning false here is what lets a repeated install leave the file unwritten.
  if (same_matcher && QuillbeamHookCommand(entry) == guarded) return false;
  JsonArray own, others;
  for (const JsonTree& h : *Handlers(entry)) (HandlerIsQuillbeam(h) ? own : others).push_back(h);
  if (others.empty()) {
    // Rebuilt whole at the same index, so an old matcher and any extra keys of the entry go away.
    entry = NewEntry(guarded, e.matcher);
  } else if (same_matcher) {
    // Only the command is replaced, so other members of the handler, such as a timeout, survive.
    for (JsonTree& h : *entry.Object()->at("hooks").Array()) {
      if (HandlerIsQuillbeam(h)) (*h.Object())["command"] = JsonTree(guarded);
    }
  } else {
    (*entry.Object())["hooks"] = JsonTree(std::move(others));
    // The matcher belongs to the whole entry, and changing it would change when the user's
    // handlers run, so the trace's handler moves to an entry of its own. This must come last:
    // push_back may reallocate the list and leave the reference entry dangling.
    list.push_back(NewEntry(guarded, e.matcher));
  }
  hooks.insert_or_assign(e.event, JsonTree(std::move(list)));
  return true;
}

bool RemoveHookEntry(JsonObject& hooks, std::string_view event) {
  JsonArray list = EventList(hooks, event);
  // A missing event and an empty list both end here, so an empty list the user wrote stays in the
  // file.
  if (list.empty()) return false;
  bool removed = false;
  JsonArray kept;
  for (JsonTree& entry : list) {
    if (!EntryContainsQuillbeamHook(entry)) {
      kept.push_back(std::move(entry));
      continue;
    }
    removed = true;
    JsonArray rest;
    for (JsonTree& h : *entry.Object()->at("hooks").Array()) {
      if (!HandlerIsQuillbeam(h)) rest.push_back(std::move(h));
    }
    // An entry that held nothing but trace handlers is dropped with its matcher; one with other
    // handlers keeps them in order.
    if (rest.empty()) continue;
    (*entry.Object())["hooks"] = JsonTree(std::move(rest));
    kept.push_back(std::move(entry));
  }
  if (!removed) return false;
  // Erasing the event's key lets UninstallHooks see when no events are left at all.
  if (kept.empty()) {
    hooks.erase(std::string(event));
  } else {
    hooks[std::string(event)] = JsonTree(std::move(kept));
  }
  return true;
}

base::Status InstallHookEvents(const std::filesystem::path& root,
                               std::span<const HookEvent> events) {
  const auto path = SettingsPath(root);
  JsonObject doc = TRY(json::ReadObjectFile(path));
  JsonObject hooks = HooksObject(doc);
  bool changed = false;
  // The |= does not short-circuit, so every event is handled even after the first change.
  for (const HookEvent& e : events) changed |= AddHookEntry(hooks, e);
  if (!changed) return {};
  doc.insert_or_assign("hooks", JsonTree(std::move(hooks)));
  return json::WriteObjectFile(path, doc);
}

base::Status UninstallHooks(const std::filesystem::path& root) {
  const auto path = SettingsPath(root);
  JsonObject doc = TRY(json::ReadObjectFile(path));
  auto it = doc.find("hooks");
  if (it == doc.end() || !it->second.Object()) return {};
  JsonObject hooks = *it->second.Object();
  bool changed = false;
  // Goes through the full event list, so it also undoes an install made with fewer events.
  for (const HookEvent& e : HookEvents()) changed |= RemoveHookEntry(hooks, e.event);
  if (!changed) return {};
  if (hooks.empty()) {
    doc.erase("hooks");
  } else {
    doc.insert_or_assign("hooks", JsonTree(std::move(hooks)));
  }
  // Reached only after a removal: the document is empty here because "hooks" was its sole key. A
  // file that held just {} returned earlier and stays.
  if (doc.empty()) return json::RemoveObjectFile(path);
  return json::WriteObjectFile(path, doc);
}

// One trace handler under any of the events is enough, so a partial or outdated install also
// counts as installed.
base::Result<bool> HooksInstalled(const std::filesystem::path& root) {
  JsonObject doc = TRY(json::ReadObjectFile(SettingsPath(root)));
  auto it = doc.find("hooks");
  if (it == doc.end() || !it->second.Object()) return false;
  const JsonObject& hooks = *it->second.Object();
  for (const HookEvent& e : HookEvents()) {
    for (const JsonTree& entry : EventList(hooks, e.event)) {
      if (EntryContainsQuillbeamHook(entry)) return true;
    }
  }
  return false;
}

}  // namespace qb::trace::adapters::claudecode
