// The GitHub Copilot adapter ("copilot"): the repository's hook file that
// the trace owns whole, payloads in Copilot's camel-case (or snake-case)
// keys, replies as progress and additional-context lines, and the session's
// event log under Copilot's session state (COPILOT_HOME or ~/.copilot),
// copied into the store, parsed into the session evidence, scanned for
// skills and, at push, rewritten with pointers to the stored spec copies and
// pasted images.
//
//   copilot::Adapter copilot;                         // replies on stdout
//   agent::HookInput in = TRY(copilot.ReadHookInput(std::cin));
//   TRY(copilot.CopySessionData(store, {.session_id = in.session_id}));
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "trace/adapters/provider_hooks.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::copilot {

class Adapter : public agent::Provider,
                public agent::SkillTracker,
                public agent::PastedImageFinder,
                public agent::SpecCopyReplacer {
 public:
  Adapter() = default;
  explicit Adapter(std::ostream& out) : out_(&out) {}

  QB_TRACE_PROVIDER_HOOKS
  QB_TRACE_EDIT_HOOKS
  QB_TRACE_SKILL_HOOKS

  bool IsCommandTool(const std::string& tool) override;
  bool IsFileWritingTool(const std::string& tool) override;
  std::string Name() override { return "copilot"; }
  bool SupportsPromptReminder() override { return false; }
  bool SupportsSessionStartBanner() override { return true; }
  bool SupportsSessionStartInstruction() override { return true; }

  QB_TRACE_RAW_STREAM_HOOKS

 private:
  base::Status WriteResponse(const std::string& message, const std::string& instruction);
  std::ostream* out_ = nullptr;  // stdout when unset
};

// "copilot hook payload exceeds size limit" past 16777216 bytes.
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload);

}  // namespace qb::trace::adapters::copilot
