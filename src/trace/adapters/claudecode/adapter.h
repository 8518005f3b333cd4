// The Claude Code adapter ("claude-code"): hooks from the project's
// .claude/settings.json, payloads and replies on the hook's standard
// streams, transcripts under ~/.claude/projects, and shell commands tagged
// with the call's key so that a commit made inside one is attributed.
//
//   claudecode::Adapter claude;                 // replies to std::cout
//   agent::HookInput in = TRY(claude.ReadHookInput(std::cin));
//   TRY(claude.AnnounceToUser("Coding Session Available at ..."));
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "trace/adapters/provider_hooks.h"
#include "trace/adapters/snapshots.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::claudecode {

class Adapter : public SnapshotProvider,
                public agent::ShellCommandTagger,
                public agent::PastedImageFinder,
                public agent::SpecCopyReplacer,
                public agent::SkillTracker {
 public:
  // Replies go to `out` (standard output unless a test sets one).
  explicit Adapter(std::ostream& out = std::cout) : out_(&out) {}

  QB_TRACE_PROVIDER_HOOKS

  bool IsCommandTool(const std::string& tool) override;
  bool IsFileWritingTool(const std::string& tool) override;
  std::string Name() override { return "claude-code"; }
  bool SupportsPromptReminder() override { return true; }
  bool SupportsSessionStartBanner() override { return true; }
  bool SupportsSessionStartInstruction() override { return true; }

  // Refuses a key with anything but letters, digits, "-" and "_" ("invalid
  // shell call key"): it is written into the command unquoted.
  base::Status TagShellCommand(const agent::HookInput& in, const std::string& key) override;

  // PastedImages: the distinct images pasted into user prompts and queued
  // prompts, in stream order ("main" first), numbered as the line numbers
  // them or by their running count. ReplaceSpecCopies: spec copies and
  // pasted images inside the raw lines become pointer records of the stored
  // materials.
  QB_TRACE_RAW_STREAM_HOOKS

  // NewSkillLoads: the skill folders that meta messages of the live
  // transcripts named since the previous call (complete lines only; the
  // offsets live in the store). SessionSkills: every skill use of the
  // store's copy, by the Skill tool or a slash command, subagents included.
  QB_TRACE_SKILL_HOOKS

 private:
  std::ostream* out_;
};

// The payload bytes decoded as Claude Code writes them; foreign payloads
// (another assistant running these hooks) give an empty input.
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload);

// Whether the path looks like <projects>/<folder>/<id>.jsonl (either
// separator).
bool IsClaudeTranscript(std::string_view path);

}  // namespace qb::trace::adapters::claudecode
