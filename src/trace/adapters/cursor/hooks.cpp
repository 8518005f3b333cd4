/*
 * Merges quillbeam's hook commands into a JSON document, takes them out again, and reports whether
 * one is there. Installing and removing both read the whole document, work on a copy of its hooks
 * object, and write back only when something changed. An entry's owner is told from its command
 * text alone, so the event table, the guard around each command and the text search must stay in
 * step.
 */
#include "trace/adapters/cursor/hooks.h"

// g++ 12 at -O2 reports the copies of the tree's variant made here as
// possibly uninitialised (a known false positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cmath>
#include <cstdlib>

#include "trace/adapters/json/config_file.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::cursor {

namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonTree;

std::string TextMember(const JsonTree& t, const char* key) {
  const JsonObject* o = t.Object();
  if (!o) return {};
  auto it = o->find(key);
  if (it == o->end() || !it->second.String()) return {};
  return *it->second.String();
}

// An empty matcher is left out rather than written as an empty string. TextMember reads a missing
// matcher as empty, so an entry written here compares equal on the next install.
JsonTree NewEntry(const HookEvent& e) {
  JsonObject entry;
  entry.emplace("command", JsonTree(GuardedCommand(e)));
  JsonTree timeout;
  timeout.value = base::JsonNumber{"30"};
  entry.emplace("timeout", std::move(timeout));
  if (!e.matcher.empty()) entry.emplace("matcher", JsonTree(e.matcher));
  return JsonTree(std::move(entry));
}

// Returns true when hooks was changed. The first quillbeam entry decides: if its command and
// matcher are current nothing is touched, otherwise it is rewritten in place and the entries
// around it keep their order. Only a list without one gets an entry appended, so a repeated
// install adds no duplicates.
bool AddHookEntry(JsonObject& hooks, const HookEvent& e) {
  JsonArray list;
  if (auto it = hooks.find(e.event); it != hooks.end() && it->second.Array())
    list = *it->second.Array();
  for (JsonTree& entry : list) {
    if (!IsQuillbeamEntry(entry)) continue;
    if (TextMember(entry, "command") == GuardedCommand(e) &&
        TextMember(entry, "matcher") == e.matcher)
      return false;
    entry = NewEntry(e);
    hooks.insert_or_assign(e.event, JsonTree(std::move(list)));
    return true;
  }
  list.push_back(NewEntry(e));
  hooks.insert_or_assign(e.event, JsonTree(std::move(list)));
  return true;
}

bool VersionIsOne(const JsonObject& doc) {
  auto it = doc.find("version");
  if (it == doc.end()) return false;
  const auto* n = std::get_if<base::JsonNumber>(&it->second.value);
  if (!n) return false;
  char* end = nullptr;
  double v = std::strtod(n->text.c_str(), &end);
  // Only the whole part counts, so 1 and 1.0 both pass and the file's own spelling is kept. A
  // version held as a string has already failed above.
  return std::trunc(v) == 1;
}

}  // namespace

const std::vector<HookEvent>& HookEvents() {
  // Each command must contain the text IsQuillbeamEntry looks for; otherwise every install would
  // append it again and uninstall would leave it behind.
  static const std::vector<HookEvent> kEvents = {
      {"sessionStart", "quillbeam trace hook cursor session-start", "", ""},
      {"sessionEnd", "quillbeam trace hook cursor session-end", "", ""},
      {"afterFileEdit", "quillbeam trace hook cursor after-file-edit", "", ""},
      {"preToolUse", "quillbeam trace hook cursor pre-tool-use", "Shell",
       std::string(kToolUseAnswer)},
      {"postToolUse", "quillbeam trace hook cursor post-tool-use", "Shell", ""},
  };
  return kEvents;
}

std::vector<HookEvent> TraceRunHookEvents() {
  std::vector<HookEvent> out;
  for (const auto& e : HookEvents()) {
    if (e.event != "sessionEnd") out.push_back(e);
  }
  return out;
}

// Serves both writing and comparing, so an entry whose guarded text is out of date is renewed by
// the next install.
std::string GuardedCommand(const HookEvent& e) {
  if (e.missing_cli_output.empty()) return agent::GuardHookCommand(e.command);
  return agent::GuardHookCommandWithOutput(e.command, e.missing_cli_output);
}

bool IsQuillbeamEntry(const JsonTree& entry) {
  const JsonObject* o = entry.Object();
  if (!o) return false;
  auto it = o->find("command");
  return it != o->end() && it->second.String() &&
         it->second.String()->find("quillbeam trace hook cursor") != std::string::npos;
}

std::filesystem::path HooksPath(const std::filesystem::path& root) {
  return root / ".cursor" / "hooks.json";
}

base::Status InstallHookEvents(const std::filesystem::path& root,
                               std::span<const HookEvent> events) {
  const auto path = HooksPath(root);
  JsonObject doc = TRY(json::ReadObjectFile(path));
  JsonObject hooks;
  if (auto it = doc.find("hooks"); it != doc.end() && it->second.Object())
    hooks = *it->second.Object();
  bool changed = false;
  // The right side runs even when changed is already true, so a change for one event does not keep
  // later events from being added.
  for (const HookEvent& e : events) changed |= AddHookEntry(hooks, e);
  if (!VersionIsOne(doc)) {
    JsonTree one;
    one.value = base::JsonNumber{"1"};
    doc.insert_or_assign("version", std::move(one));
    changed = true;
  }
  if (!changed) return {};
  doc.insert_or_assign("hooks", JsonTree(std::move(hooks)));
  return json::WriteObjectFile(path, doc);
}

base::Status UninstallHooks(const std::filesystem::path& root) {
  const auto path = HooksPath(root);
  JsonObject doc = TRY(json::ReadObjectFile(path));
  auto it = doc.find("hooks");
  if (it == doc.end() || !it->second.Object()) return {};
  JsonObject hooks = *it->second.Object();
  bool removed = false;
  for (const HookEvent& e : HookEvents()) {
    auto h = hooks.find(e.event);
    // An empty list is passed by, so a key the user left empty is not taken for one emptied here.
    if (h == hooks.end() || !h->second.Array() || h->second.Array()->empty()) continue;
    JsonArray kept;
    for (const JsonTree& entry : *h->second.Array()) {
      if (!IsQuillbeamEntry(entry)) kept.push_back(entry);
    }
    if (kept.size() == h->second.Array()->size()) continue;
    removed = true;
    if (kept.empty()) {
      hooks.erase(h);
    } else {
      h->second = JsonTree(std::move(kept));
    }
  }
  if (!removed) return {};
  if (hooks.empty()) {
    // With no events left the version goes too, and a document that then has no other key is
    // removed as a file.
    doc.erase("hooks");
    doc.erase("version");
  } else {
    doc.insert_or_assign("hooks", JsonTree(std::move(hooks)));
  }
  if (doc.empty()) return json::RemoveObjectFile(path);
  return json::WriteObjectFile(path, doc);
}

base::Result<bool> HooksInstalled(const std::filesystem::path& root) {
  JsonObject doc = TRY(json::ReadObjectFile(HooksPath(root)));
  auto it = doc.find("hooks");
  if (it == doc.end() || !it->second.Object()) return false;
  for (const HookEvent& e : HookEvents()) {
    auto h = it->second.Object()->find(e.event);
    if (h == it->second.Object()->end() || !h->second.Array()) continue;
    for (const JsonTree& entry : *h->second.Array()) {
      // One entry under a listed event is enough; true does not mean that the full set is
      // installed.
      if (IsQuillbeamEntry(entry)) return true;
    }
  }
  return false;
}

}  // namespace qb::trace::adapters::cursor
