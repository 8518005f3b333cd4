// The OpenCode adapter ("opencode"): a plug-in module that the trace owns
// (.opencode/plugins/quillbeam-trace.ts, marked by its first line) runs the
// hook commands from inside OpenCode; payloads and "instruction" replies on
// the hook's standard streams; the session exported by the `opencode`
// executable into the store, parsed into the session evidence and read for
// the skills the session loaded.
//
//   opencode::Adapter opencode;
//   agent::HookInput in = TRY(opencode.ReadHookInput(std::cin));
//   TRY(opencode.CopySessionData(store, {.session_id = in.session_id}));
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "trace/adapters/provider_hooks.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::opencode {

class Adapter : public agent::Provider, public agent::SkillTracker {
 public:
  explicit Adapter(std::ostream& out = std::cout) : out_(&out) {}

  QB_TRACE_PROVIDER_HOOKS
  QB_TRACE_EDIT_HOOKS
  QB_TRACE_SKILL_HOOKS

  bool IsCommandTool(const std::string& tool) override;
  bool IsFileWritingTool(const std::string& tool) override;
  std::string Name() override { return "opencode"; }
  bool SupportsPromptReminder() override { return true; }
  bool SupportsSessionStartBanner() override { return false; }
  bool SupportsSessionStartInstruction() override { return true; }

  // The bound of both `opencode` runs of one copy (tests shorten it).
  void SetExportDeadline(std::chrono::milliseconds d) { deadline_ = d; }

 private:
  base::Status Reply(const std::string& instruction);
  std::ostream* out_;
  std::chrono::milliseconds deadline_{20000};
};

// The plug-in text: the template with the tool tables put in, and the
// session-end handling only when `session_end`.
std::string RenderPlugin(bool session_end);
inline constexpr std::string_view kPluginMarker = "// quillbeam-trace: managed OpenCode plugin\n";

// Payloads are cut at 16 MiB (a longer one then fails to decode).
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload);

// The major number of the first "N.N.N" in the text; 0 without one.
int MajorVersion(std::string_view text);

// Epoch milliseconds as RFC 3339 UTC to the second; "" for 0 or less.
std::string FormatEpochMs(double ms);

// The template, embedded from plugin.ts.
std::string_view EmbeddedPluginTemplate();

}  // namespace qb::trace::adapters::opencode
