// The trace's entries in Claude Code's project settings
// (.claude/settings.json): which events run which hook command, and how the
// entries are added, found and removed without touching anything of the
// user's.
//
//   TRY(claudecode::InstallHookEvents(root, claudecode::HookEvents()));
//   bool on = TRY(claudecode::HooksInstalled(root));
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_tree.h"

namespace qb::trace::adapters::claudecode {

struct HookEvent {
  std::string event;
  std::string command;  // bare; written guarded
  std::string matcher;  // empty: none
};

// The six events in the order they are installed.
const std::vector<HookEvent>& HookEvents();
// The same without "SessionEnd": a wrapped run ends the session itself.
std::vector<HookEvent> TraceRunHookEvents();

// "Edit|Write|MultiEdit|NotebookEdit|Bash".
const std::string& ToolMatcher();
bool IsFileWritingTool(std::string_view tool);
bool IsCommandTool(std::string_view tool);

std::filesystem::path SettingsPath(const std::filesystem::path& root);

// On the "hooks" object of the settings: whether anything changed.
bool AddHookEntry(base::JsonObject& hooks, const HookEvent& e);
bool RemoveHookEntry(base::JsonObject& hooks, std::string_view event);

base::Status InstallHookEvents(const std::filesystem::path& root,
                               std::span<const HookEvent> events);
base::Status UninstallHooks(const std::filesystem::path& root);
base::Result<bool> HooksInstalled(const std::filesystem::path& root);

}  // namespace qb::trace::adapters::claudecode
