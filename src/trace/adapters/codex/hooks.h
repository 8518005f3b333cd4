// The trace's entries in the repository's Codex hook file
// (.codex/hooks.json): the four events Codex has, each handler with a POSIX and a Windows
// guarded command, recognised by the command they run.
//
//   TRY(codex::InstallHookEvents(root, codex::HookEvents()));
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_tree.h"

namespace qb::trace::adapters::codex {

struct HookEvent {
  std::string event, command, matcher, status_message;
};

const std::vector<HookEvent>& HookEvents();
std::vector<HookEvent> TraceRunHookEvents();

// "^(apply_patch|Bash)$".
const std::string& ToolMatcher();
bool IsFileWritingTool(std::string_view tool);
bool IsCommandTool(std::string_view tool);

std::string GuardWindows(std::string_view command);
// Whether a handler runs one of the trace's Codex hook commands, guarded or
// bare.
bool IsQuillbeamHandler(const base::JsonTree& handler);

std::filesystem::path HooksPath(const std::filesystem::path& root);

bool AddHookEntry(base::JsonObject& hooks, const HookEvent& e);
bool RemoveHookEntry(base::JsonObject& hooks, std::string_view event);

base::Status InstallHookEvents(const std::filesystem::path& root,
                               std::span<const HookEvent> events);
base::Status UninstallHooks(const std::filesystem::path& root);
base::Result<bool> HooksInstalled(const std::filesystem::path& root);

// The Codex reading of the file: "hooks" null counts as absent, anything
// but an object of lists fails ("parse %s: hooks must be an object",
// "parse %s: %s hooks must be an array").
base::Result<base::JsonObject> ReadHooksFile(const std::filesystem::path& path);

}  // namespace qb::trace::adapters::codex
