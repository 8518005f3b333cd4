// The Pi adapter ("pi"): an extension module that the trace owns
// (.pi/extensions/quillbeam-trace.ts, marked by its first line) runs the
// hook commands from inside Pi and acts on their replies; payloads and
// replies on the hook's standard streams; Pi's session file (a tree of
// entries) copied into the store, parsed along its last branch into the
// session evidence and read for the skills the session loaded.
//
//   pi::Adapter pi;
//   agent::HookInput in = TRY(pi.ReadHookInput(std::cin));
//   TRY(pi.CopySessionData(store, {.session_id = in.session_id,
//                                  .transcript_path = in.transcript_path}));
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "trace/adapters/provider_hooks.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::pi {

class Adapter : public agent::Provider,
                public agent::SkillTracker,
                public agent::SessionStartInstructionDeduplicator {
 public:
  explicit Adapter(std::ostream& out = std::cout) : out_(&out) {}

  QB_TRACE_PROVIDER_HOOKS
  QB_TRACE_EDIT_HOOKS
  QB_TRACE_SKILL_HOOKS

  bool IsCommandTool(const std::string& tool) override { return tool == "bash"; }
  bool IsFileWritingTool(const std::string& tool) override {
    return tool == "edit" || tool == "write";
  }
  std::string Name() override { return "pi"; }
  bool SupportsPromptReminder() override { return true; }
  bool SupportsSessionStartBanner() override { return true; }
  bool SupportsSessionStartInstruction() override { return true; }

  // The extension delivers the instruction once per session itself.
  bool DeduplicatesSessionStartInstruction() override { return true; }

 private:
  base::Status Reply(const base::Json& reply);
  std::ostream* out_;
};

inline constexpr std::string_view kExtensionMarker = "// quillbeam-trace: managed Pi extension\n";

std::string RenderExtension(bool session_end);
// Payloads are cut at 16 MiB (a longer one then fails to decode).
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload);
// The template, embedded from extension.ts.
std::string_view EmbeddedExtensionTemplate();

}  // namespace qb::trace::adapters::pi
