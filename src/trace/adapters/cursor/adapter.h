// The Cursor adapter ("cursor"): the trace's entries in the repository's
// .cursor/hooks.json (kept beside the user's own), payloads on the hook's
// standard input, edits undone from the afterFileEdit payload itself, and
// the agent transcript under ~/.cursor/projects, copied into the store and
// parsed into the session evidence (Cursor records no token counts).
//
//   cursor::Adapter cursor;
//   TRY(cursor.AllowToolUse());                       // pre-tool-use answer
//   agent::HookInput in = TRY(cursor.ReadHookInput(std::cin));
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "trace/adapters/provider_hooks.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::cursor {

class Adapter : public agent::Provider {
 public:
  explicit Adapter(std::ostream& out = std::cout) : out_(&out) {}

  QB_TRACE_PROVIDER_HOOKS
  QB_TRACE_EDIT_HOOKS

  bool IsCommandTool(const std::string& tool) override { return tool == "Shell"; }
  bool IsFileWritingTool(const std::string& tool) override { return tool == "edit"; }
  std::string Name() override { return "cursor"; }
  bool SupportsPromptReminder() override { return false; }
  bool SupportsSessionStartBanner() override { return false; }
  bool SupportsSessionStartInstruction() override { return true; }

  // The pre-tool-use answer, written before the event is handled. It is
  // "{}": no decision, so the user's own approval settings for shell calls
  // apply; the trace never grants a permission the user did not.
  base::Status AllowToolUse();

 private:
  std::ostream* out_;
};

// Payloads are cut at 16 MiB (a longer one then fails to decode).
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload);

// The working folder's path with every run of characters other than ASCII
// letters and digits made one "-", trimmed of "-" at both ends.
std::string ProjectKey(std::string_view cwd);

// <dir>/<id>.jsonl, else <dir>/<id>/<id>.jsonl; "cursor transcript for %q
// not found in %q: %w" (a not-exist error) when neither exists.
base::Result<std::filesystem::path> ResolveSessionJSONL(const std::filesystem::path& dir,
                                                        const std::string& session_id);

}  // namespace qb::trace::adapters::cursor
