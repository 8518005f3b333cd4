// The Codex adapter ("codex"): hooks from the repository's .codex/hooks.json,
// payloads and replies on the hook's standard streams, and the session's
// rollout under Codex's home (CODEX_HOME or ~/.codex), copied into the
// store and parsed into the session evidence.
//
//   codex::Adapter codex;
//   agent::HookInput in = TRY(codex.ReadHookInput(std::cin));
//   TRY(codex.CopySessionData(store, {.session_id = in.session_id,
//                                     .transcript_path = in.transcript_path}));
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "trace/adapters/provider_hooks.h"
#include "trace/adapters/snapshots.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::codex {

class Adapter : public SnapshotProvider,
                public agent::PastedImageFinder,
                public agent::SpecCopyReplacer,
                public agent::SkillTracker {
 public:
  explicit Adapter(std::ostream& out = std::cout) : out_(&out) {}

  QB_TRACE_PROVIDER_HOOKS

  bool IsCommandTool(const std::string& tool) override;
  bool IsFileWritingTool(const std::string& tool) override;
  std::string Name() override { return "codex"; }
  bool SupportsPromptReminder() override { return true; }
  bool SupportsSessionStartBanner() override { return true; }
  bool SupportsSessionStartInstruction() override { return true; }

  // PastedImages: the distinct images of the data URLs in user messages,
  // numbered by their running count over all image items of the session.
  // ReplaceSpecCopies: spec copies and pasted images inside the raw records
  // become pointer records of the stored materials.
  QB_TRACE_RAW_STREAM_HOOKS

  // Skills loaded by the user's skill blocks or printed by a shell-like
  // tool: since the last call (complete lines only), or for the session.
  QB_TRACE_SKILL_HOOKS

 private:
  std::ostream* out_;
};

// "codex hook payload exceeds size limit" past 16777216 bytes.
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload);
// The files an apply_patch text touches, joined to an absolute `cwd`.
std::vector<std::string> PatchPaths(std::string_view patch, std::string_view cwd);

}  // namespace qb::trace::adapters::codex
