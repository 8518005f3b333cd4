// The trace's entries in the repository's Cursor hook file
// (.cursor/hooks.json), a file shared with the user: entries and keys the
// trace did not write, and numbers as written, stay as they are.
//
//   TRY(cursor::InstallHookEvents(root, cursor::HookEvents()));
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_tree.h"

namespace qb::trace::adapters::cursor {

struct HookEvent {
  std::string event, command, matcher, missing_cli_output;
};

const std::vector<HookEvent>& HookEvents();
std::vector<HookEvent> TraceRunHookEvents();

// The answer of the pre-tool-use hook, also when quillbeam is missing.
inline constexpr std::string_view kToolUseAnswer = "{}";

std::string GuardedCommand(const HookEvent& e);
bool IsQuillbeamEntry(const base::JsonTree& entry);

std::filesystem::path HooksPath(const std::filesystem::path& root);
base::Status InstallHookEvents(const std::filesystem::path& root,
                               std::span<const HookEvent> events);
base::Status UninstallHooks(const std::filesystem::path& root);
base::Result<bool> HooksInstalled(const std::filesystem::path& root);

}  // namespace qb::trace::adapters::cursor
